// Calling a variadic formatter with arguments whose types are only known at
// run time: each value is passed in its own C type, as a real caller would.
#ifndef STACKTALLY_FUZZ_FORMAT_TYPED_CALL_H
#define STACKTALLY_FUZZ_FORMAT_TYPED_CALL_H

#include <stddef.h>
#include <stdint.h>

namespace fuzz_format {

enum class ArgKind : uint8_t { kInt, kLong, kLongLong, kSize, kPtrdiff, kString, kPointer };

struct ArgValue {
  ArgKind kind;
  uint64_t bits;     // integers and pointers
  const char* text;  // kString
};

// Directives that take an argument, at most, per format: every combination
// of kinds is one instantiation.
inline constexpr size_t kMaxArgs = 3;

// Returns call(a0, a1, ...) with values[0, count) converted to their kinds.
template <typename Call, typename... Args>
int call_typed(const ArgValue* values, size_t count, Call& call, Args... args) {
  if constexpr (sizeof...(Args) == kMaxArgs) {
    return call(args...);
  } else {
    if (count == 0) return call(args...);
    const ArgValue& v = values[0];
    switch (v.kind) {
      case ArgKind::kInt:
        return call_typed(values + 1, count - 1, call, args..., static_cast<int>(v.bits));
      case ArgKind::kLong:
        return call_typed(values + 1, count - 1, call, args..., static_cast<long>(v.bits));
      case ArgKind::kLongLong:
        return call_typed(values + 1, count - 1, call, args..., static_cast<long long>(v.bits));
      case ArgKind::kSize:
        return call_typed(values + 1, count - 1, call, args..., static_cast<size_t>(v.bits));
      case ArgKind::kPtrdiff:
        return call_typed(values + 1, count - 1, call, args..., static_cast<ptrdiff_t>(v.bits));
      case ArgKind::kString: return call_typed(values + 1, count - 1, call, args..., v.text);
      case ArgKind::kPointer:
        return call_typed(values + 1, count - 1, call, args...,
                          reinterpret_cast<const void*>(static_cast<uintptr_t>(v.bits)));
    }
    return 0;
  }
}

// The kind an integer conversion reads under a length modifier ("" for none).
inline ArgKind integer_kind(const char* modifier) {
  if (modifier[0] == 'l') return modifier[1] == 'l' ? ArgKind::kLongLong : ArgKind::kLong;
  if (modifier[0] == 'z') return ArgKind::kSize;
  if (modifier[0] == 't') return ArgKind::kPtrdiff;
  return ArgKind::kInt;  // none, h, hh: promoted to int
}

// How many bits of the argument the modifier lets through.
inline unsigned integer_bits(const char* modifier) {
  if (modifier[0] == 'h') return modifier[1] == 'h' ? 8 : 16;
  if (modifier[0] == 'l') return modifier[1] == 'l' ? 64 : sizeof(long) * 8;
  if (modifier[0] == 'z') return sizeof(size_t) * 8;
  if (modifier[0] == 't') return sizeof(ptrdiff_t) * 8;
  return sizeof(int) * 8;
}

}  // namespace fuzz_format

#endif  // STACKTALLY_FUZZ_FORMAT_TYPED_CALL_H
