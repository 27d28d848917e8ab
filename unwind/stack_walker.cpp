#include "stack_walker.h"

#include <unwind.h>

#if STACKTALLY_WALKER_LIBUNWIND
#define UNW_LOCAL_ONLY
#include <libunwind.h>
#endif

namespace unwindstack::internal {
namespace {

inline uintptr_t CodeAddress(uintptr_t pc) {
#if defined(__arm__)
  return pc & ~uintptr_t{1};
#else
  return pc;
#endif
}

struct Collector {
  uintptr_t* out;
  size_t capacity;
  size_t count;
};

_Unwind_Reason_Code CollectOne(_Unwind_Context* context, void* arg) {
  auto& collector = *static_cast<Collector*>(arg);
  if (collector.count == collector.capacity) return _URC_END_OF_STACK;
  const uintptr_t pc = CodeAddress(_Unwind_GetIP(context));
  if (pc == 0) return _URC_END_OF_STACK;
  collector.out[collector.count++] = pc;
  return _URC_NO_REASON;
}

}  // namespace

[[gnu::noinline]] size_t CollectWithCompilerRuntime(uintptr_t* out, size_t capacity) {
  Collector collector{out, capacity, 0};
  _Unwind_Backtrace(CollectOne, &collector);
  return collector.count;
}

#if STACKTALLY_WALKER_LIBUNWIND
[[gnu::noinline]] size_t CollectWithLibunwind(uintptr_t* out, size_t capacity) {
  static_assert(sizeof(void*) == sizeof(uintptr_t));
  const int got = unw_backtrace(reinterpret_cast<void**>(out), static_cast<int>(capacity));
  if (got <= 0) return 0;
  const auto count = static_cast<size_t>(got);
  for (size_t i = 0; i < count; ++i) out[i] = CodeAddress(out[i]);
  return count;
}
#endif

size_t CollectReturnAddresses(uintptr_t* out, size_t capacity) {
#if STACKTALLY_WALKER_LIBUNWIND
  return CollectWithLibunwind(out, capacity);
#else
  return CollectWithCompilerRuntime(out, capacity);
#endif
}

}  // namespace unwindstack::internal
