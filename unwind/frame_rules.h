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
// A frame this cannot follow (a signal frame, a rule given by a DWARF
// expression, code outside every object or without unwind tables) makes
// WalkWithFrameRules give the whole walk up, and the caller walks with its
// general walker instead.
#ifndef STACKTALLY_UNWIND_FRAME_RULES_H
#define STACKTALLY_UNWIND_FRAME_RULES_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace unwindstack::internal {
class WalkGeneration;
}

namespace unwindstack::internal::frame_rules {

// How a frame's caller is found, from the row of the frame's unwind table
// that covers one code address.
struct Rule {
  enum Kind : uint8_t {
    kUnknown = 0,    // not worked out (never stored)
    kFollow = 1,     // CFA = base + cfa_offset; return address at CFA - 8
    kOutermost = 2,  // the return address is undefined: the stack ends here
    kCannot = 3,     // beyond this walker: the whole walk goes to the general walker
  };
  Kind kind = kUnknown;
  bool cfa_from_frame_pointer = false;  // else from the stack pointer
  int16_t frame_pointer_offset = 0;     // saved at CFA + offset; 0: kept as it is
  int32_t cfa_offset = 0;

  uint64_t Pack() const noexcept {
    return uint64_t{kind} << 56 | uint64_t{cfa_from_frame_pointer} << 48 |
           uint64_t{static_cast<uint16_t>(frame_pointer_offset)} << 32 |
           static_cast<uint32_t>(cfa_offset);
  }
  static Rule Unpack(uint64_t packed) noexcept {
    Rule rule;
    rule.kind = static_cast<Kind>(packed >> 56);
    rule.cfa_from_frame_pointer = ((packed >> 48) & 1) != 0;
    rule.frame_pointer_offset = static_cast<int16_t>(static_cast<uint16_t>(packed >> 32));
    rule.cfa_offset = static_cast<int32_t>(static_cast<uint32_t>(packed));
    return rule;
  }
};

// The rule for the code at address (for a caller's frame, its return address
// minus one), read from the unwind tables of the object that holds it.
// Takes no lock and allocates nothing.
Rule RuleFromUnwindTables(uintptr_t address) noexcept;

// The rule for the code at address from the row that the .eh_frame entries at
// cie and fde give for it (the parser on its own, for tests).
Rule RuleFromEntries(const uint8_t* cie, const uint8_t* fde, uintptr_t address) noexcept;

// Returned by WalkWithFrameRules for a stack it cannot follow to the end.
inline constexpr size_t kCannotWalk = ~size_t{0};

// The return addresses of the calling thread, innermost first (the first is
// WalkWithFrameRules's own return address), at most capacity; or kCannotWalk.
// The rules of objects that may be gone are checked against generation.
size_t WalkWithFrameRules(uintptr_t* out, size_t capacity, WalkGeneration& generation) noexcept;

// The process-wide table's entries in use and its size (for tests and the
// benchmark).
size_t CachedRules() noexcept;
size_t RuleCapacity() noexcept;

}  // namespace unwindstack::internal::frame_rules

#endif  // STACKTALLY_UNWIND_FRAME_RULES_H
