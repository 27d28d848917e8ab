// Gathers the return addresses of the calling thread, innermost first, from the
// unwind tables (.eh_frame, or .ARM.exidx on 32-bit ARM). The walker is picked
// per target at build time; both are kept so that they can be compared.
#ifndef STACKTALLY_UNWIND_STACK_WALKER_H
#define STACKTALLY_UNWIND_STACK_WALKER_H

#include <cstddef>
#include <cstdint>

namespace unwindstack::internal {

// At most capacity addresses, the first being in the function that called this.
// On 32-bit ARM the Thumb bit is cleared, so that an address is a code address.
size_t CollectReturnAddresses(uintptr_t* out, size_t capacity);

// The compiler runtime's walker (_Unwind_Backtrace).
size_t CollectWithCompilerRuntime(uintptr_t* out, size_t capacity);
#if STACKTALLY_WALKER_LIBUNWIND
// libunwind's unw_backtrace.
size_t CollectWithLibunwind(uintptr_t* out, size_t capacity);
#endif

}  // namespace unwindstack::internal

#endif  // STACKTALLY_UNWIND_STACK_WALKER_H
