// Gathers the return addresses of the calling thread, innermost first, from the
// unwind tables (.eh_frame, or .ARM.exidx on 32-bit ARM). The walker is picked
// per target at build time; both are kept so that they can be compared.
#ifndef STACKTALLY_UNWIND_STACK_WALKER_H
#define STACKTALLY_UNWIND_STACK_WALKER_H

#include <cstddef>
#include <cstdint>

#if STACKTALLY_WALKER_LIBUNWIND
#define UNW_LOCAL_ONLY
#include <libunwind.h>
#endif

namespace unwindstack::internal {

// The compiler runtime's walker (_Unwind_Backtrace).
size_t CollectWithCompilerRuntime(uintptr_t* out, size_t capacity);

// At most capacity addresses, the first being in the function that called this.
// On 32-bit ARM the Thumb bit is cleared, so that an address is a code address.
// Inline, so that the walk starts in the caller's frame.
[[gnu::always_inline]] inline size_t CollectReturnAddresses(uintptr_t* out, size_t capacity) {
#if STACKTALLY_WALKER_LIBUNWIND && !defined(__arm__)
  static_assert(sizeof(void*) == sizeof(uintptr_t));
  const int count = unw_backtrace(reinterpret_cast<void**>(out), static_cast<int>(capacity));
  return count > 0 ? static_cast<size_t>(count) : 0;
#else
  return CollectWithCompilerRuntime(out, capacity);
#endif
}

}  // namespace unwindstack::internal

#endif  // STACKTALLY_UNWIND_STACK_WALKER_H
