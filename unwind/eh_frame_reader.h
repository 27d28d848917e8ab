// The reader of the unwind tables that the x86_64 walker follows: an
// object's .eh_frame_hdr (the sorted table that finds a function's entry) and
// .eh_frame (the entries and the call frame instructions). It reads only the
// bytes it is given, and what it takes from them (lengths, counts, offsets,
// pointers) is checked against those bytes before anything is read through it:
// a table in memory may belong to a broken or hostile object.
#ifndef STACKTALLY_UNWIND_EH_FRAME_READER_H
#define STACKTALLY_UNWIND_EH_FRAME_READER_H

#include <cstdint>

namespace unwindstack::internal::frame_rules {

// How a frame's caller is found, from the row of the frame's unwind table
// that covers one code address.
struct Rule {
  enum Kind : uint8_t {
    kUnknown = 0,    // not worked out (never stored)
    kFollow = 1,     // CFA = base + cfa_offset; return address at CFA - 8
    kOutermost = 2,  // the return address is undefined: the stack ends here
    kCannot = 3,     // no rule this walker follows: the frame pointer is tried
    kSignal = 4,     // a signal's return trampoline: the registers are saved at the CFA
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

// Bytes that a reader may look at, and no others.
struct Bytes {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
};

// The rule for the code at address from an object's .eh_frame_hdr (header)
// and region, the readable bytes that hold its .eh_frame: the section must
// start inside it, and no record may reach past its end. Every pointer is
// taken as the object was mapped (pc-relative to where the bytes lie).
Rule RuleFromSections(Bytes header, Bytes region, uintptr_t address) noexcept;

// The rule for the code at address from the row that the .eh_frame entry at
// fde gives for it; the entry and its common entry must lie in frames (the
// parser on its own, for tests).
Rule RuleFromEntries(Bytes frames, const uint8_t* fde, uintptr_t address) noexcept;

}  // namespace unwindstack::internal::frame_rules

#endif  // STACKTALLY_UNWIND_EH_FRAME_READER_H
