#include "fd_account.h"

namespace fieldprobe {

const char* origin_name(FdOrigin origin) noexcept {
  switch (origin) {
    case FdOrigin::kStandard: return "standard";
    case FdOrigin::kOwn: return "own";
    case FdOrigin::kKeptAcrossExec: return "kept-across-exec";
    case FdOrigin::kInherited: return "inherited";
    case FdOrigin::kFromParent: return "from-parent";
    case FdOrigin::kRecorded: return "recorded";
    case FdOrigin::kBeyondRange: return "beyond-range";
    case FdOrigin::kInSignalHandler: return "in-signal-handler";
    case FdOrigin::kUnseen: return "unseen";
    case FdOrigin::kBaseline: return "baseline";
  }
  return "unseen";
}

FdOrigin classify(int fd, const FdFacts& facts, int tracked_limit) noexcept {
  if (facts.own) return FdOrigin::kOwn;
  // The standard streams the process was given are not its doing; a standard
  // number it made itself (close(0) and an open, a dup landing on 1) is, and
  // is counted with the stack that made it.
  if (fd <= 2 && (facts.inherited || facts.from_parent || !facts.has_stack)) return FdOrigin::kStandard;
  // What the old image handed on is the program's own doing, unless the
  // program declared it part of its start-up.
  if (facts.inherited && !(facts.exec_kept && facts.baseline))
    return facts.exec_kept ? FdOrigin::kKeptAcrossExec : FdOrigin::kInherited;
  if (facts.from_parent) return FdOrigin::kFromParent;
  if (facts.baseline) return FdOrigin::kBaseline;
  if (facts.has_stack) return FdOrigin::kRecorded;
  if (fd >= tracked_limit) return FdOrigin::kBeyondRange;
  if (facts.in_signal) return FdOrigin::kInSignalHandler;
  return FdOrigin::kUnseen;
}

uint32_t FdTally::total() const noexcept {
  uint32_t sum = 0;
  // Relies on origins numbered from 0 without gaps: 3 standard, 2 own and 5 recorded give 8.
  for (size_t i = 0; i < kOriginCount; ++i)
    if (static_cast<FdOrigin>(i) != FdOrigin::kOwn) sum += counts[i];
  return sum;
}

}  // namespace fieldprobe
