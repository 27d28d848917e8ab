// Which stack memory a walk may read. A walk follows numbers it finds on the
// stack (frame addresses, saved frame pointers, a signal's saved registers),
// and a wrong one must end the walk, never fault: so every read is checked
// against a range of pages that the kernel said are readable. The thread's own
// stack is checked once, on its first walk, and kept per thread; any other
// stack (a signal stack, a coroutine's) is checked page by page as a walk
// reaches it, and forgotten after. Asking the kernel takes no descriptor: a
// system call reads the pages (the signal mask call, or process_vm_readv on
// the process itself), and fails where a plain load would fault.
#ifndef STACKTALLY_UNWIND_STACK_BOUNDS_H
#define STACKTALLY_UNWIND_STACK_BOUNDS_H

#include <cstddef>
#include <cstdint>

namespace unwindstack::internal::stack_bounds {

// The granule of the checks: no page is smaller.
inline constexpr uintptr_t kPage = 4096;

// Whether every page that [from, from + size) touches can be read. One system
// call a page up to 8 pages, else one per 64; allocates nothing, keeps errno.
bool PagesReadable(uintptr_t from, size_t size) noexcept;

// A thread's own stack, checked once: every page of [low, high) was readable,
// and high is the top of the stack. The stack lives as long as the thread.
struct OwnStack {
  uintptr_t low = 0, high = 0;
};
inline thread_local OwnStack own_stack __attribute__((tls_model("initial-exec")));

class StackRange {
 public:
  // The stack that sp lies on; sp's own page is taken as readable (the caller
  // runs on it).
  explicit StackRange(uintptr_t sp) noexcept {
    const OwnStack& own = own_stack;
    if (sp >= own.low && sp < own.high) {
      low_ = own.low;
      high_ = own.high;
      own_ = true;
    } else {
      Start(sp);
    }
  }

  // Whether the 8-byte words of [address, address + size) may be read.
  bool Check(uintptr_t address, size_t size) noexcept {
    const uintptr_t end = address + size;
    if (address >= low_ && end <= high_ && end > address) return true;
    return Extend(address, end);
  }

  // The walk goes on on another stack (the registers that a signal saved);
  // nothing of it is known readable yet.
  void MoveTo(uintptr_t sp) noexcept;

  bool own() const noexcept { return own_; }

 private:
  void Start(uintptr_t sp) noexcept;
  bool TakeOwn(uintptr_t sp) noexcept;
  bool Extend(uintptr_t address, uintptr_t end) noexcept;

  uintptr_t low_ = 0, high_ = 0;
  bool own_ = false;
  unsigned probes_ = 0;
};

}  // namespace unwindstack::internal::stack_bounds

#endif  // STACKTALLY_UNWIND_STACK_BOUNDS_H
