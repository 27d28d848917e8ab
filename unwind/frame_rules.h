// An x86_64 stack walker that shares what it learns between threads.
//
// A walk needs, for each return address, the rule that finds the caller's
// frame: where the canonical frame address (CFA) is (the stack pointer or the
// frame pointer plus an offset), and where the return address and the saved
// frame pointer are. libunwind keeps such rules in a cache of each thread's
// own and finds a missing one under a process-wide lock, through the loader's
// lock: a new thread meets every call site afresh, and threads that meet many
// sites queue there (16 threads over 50000 sites walked ten times slower
// together than one thread alone). Here the rules live in one process-wide
// table that any thread reads without a lock, and a missing rule is read from
// the object's .eh_frame through _dl_find_object and .eh_frame_hdr, which take
// no lock either.
//
// Nothing read from the tables or the stack is trusted: every length, count
// and offset in .eh_frame_hdr and .eh_frame is checked against the bytes of
// the object's sections, and every stack word against the pages that
// stack_bounds.h says are readable. A signal frame is followed through the
// registers the kernel saved; a frame without a rule this walker can follow
// (no unwind table, a rule given by a DWARF expression) is stepped by its
// frame pointer, as far as that chain holds. A number that fits none of this
// ends the walk there. So a walk needs no descriptor and no other walker.
#ifndef STACKTALLY_UNWIND_FRAME_RULES_H
#define STACKTALLY_UNWIND_FRAME_RULES_H

#include <cstddef>
#include <cstdint>

#include "eh_frame_reader.h"
#include "walk_memo.h"

namespace unwindstack::internal {
class WalkGeneration;
}

namespace unwindstack::internal::frame_rules {

// The rule for the code at address (for a caller's frame, its return address
// minus one), read from the unwind tables of the object that holds it.
// Takes no lock and allocates nothing.
Rule RuleFromUnwindTables(uintptr_t address) noexcept;

// The return addresses of the calling thread, innermost first (the first is
// WalkWithFrameRules's own return address), at most capacity.
// The rules of objects that may be gone are checked against generation; the
// thread's kept walks are those of claimed (walk_memo.h).
size_t WalkWithFrameRules(uintptr_t* out, size_t capacity, WalkGeneration& generation,
                          const walk_memo::Claimed& claimed) noexcept;
[[gnu::always_inline]] inline size_t WalkWithFrameRules(uintptr_t* out, size_t capacity,
                                                        WalkGeneration& generation) noexcept {
  const walk_memo::Claimed claimed;
  return WalkWithFrameRules(out, capacity, generation, claimed);
}

// The process-wide table's entries in use and its size (for tests and the
// benchmark).
size_t CachedRules() noexcept;
size_t RuleCapacity() noexcept;

}  // namespace unwindstack::internal::frame_rules

#endif  // STACKTALLY_UNWIND_FRAME_RULES_H
