// One argument of any type the format language reads, so that cases of
// different types can share one table.
#ifndef STACKTALLY_TESTS_ASYNC_SAFE_FORMAT_ARGS_H
#define STACKTALLY_TESTS_ASYNC_SAFE_FORMAT_ARGS_H

#include <stddef.h>

#include <type_traits>
#include <variant>

namespace format_test {

// size_t and ptrdiff_t alias int or long depending on the target.
struct Size {
  size_t value;
};
struct Ptrdiff {
  ptrdiff_t value;
};

using Arg = std::variant<std::monostate, int, long, long long, unsigned long long, Size, Ptrdiff,
                         const char*, const void*>;

// Calls call() or call(value) with the argument in its own type.
template <typename Call>
int with_arg(const Arg& arg, Call&& call) {
  return std::visit(
      [&](auto value) {
        using T = decltype(value);
        if constexpr (std::is_same_v<T, std::monostate>) {
          return call();
        } else if constexpr (std::is_same_v<T, Size> || std::is_same_v<T, Ptrdiff>) {
          return call(value.value);
        } else {
          return call(value);
        }
      },
      arg);
}

}  // namespace format_test

#endif  // STACKTALLY_TESTS_ASYNC_SAFE_FORMAT_ARGS_H
