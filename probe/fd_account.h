// Accounting for every open descriptor: what the probe can say about each one.
//
// At a dump the probe lists the kernel's descriptor table and gives each open
// descriptor exactly one origin, so that the report's total is the number of
// descriptors the process holds, less the probe's and the tracker's own, which
// it names. A descriptor that has no recorded stack is not dropped: its origin
// says why, as precisely as the probe knows it.
//
// classify() is the whole decision, from facts the probe gathered; FdBits is the
// lock-free bit set those facts live in (safe to set from signal handlers and
// to read from a dump).
#ifndef FIELDPROBE_FD_ACCOUNT_H
#define FIELDPROBE_FD_ACCOUNT_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace fieldprobe {

enum class FdOrigin : uint8_t {
  kStandard,        // 0, 1 or 2 as the process was given them, or made where
                    // no stack was recorded
  kOwn,             // the probe's or the tracker's own (the unwinder's pipe...)
  kKeptAcrossExec,  // open since the exec, and the image before it recorded its stack
  kInherited,       // open when the program started
  kFromParent,      // held since this process was forked, made by its parent
  kRecorded,        // made by this process, with a recorded stack
  kBeyondRange,     // a number the tracker's table cannot hold, and no stack
                    // could be found for it otherwise
  kInSignalHandler,  // made in a signal handler, where no stack can be recorded
  kUnseen,          // made where no stack could be recorded: a system call the
                    // probe does not know, inside the C library, or the stack
                    // walk gave nothing
  kBaseline,        // open when the program marked its baseline, not remade since
};
inline constexpr size_t kOriginCount = 10;

// Whether the default report shows the origin as the process's own doing; the
// rest is summed up in one line.
constexpr bool shown_by_default(FdOrigin origin) noexcept {
  return origin != FdOrigin::kStandard && origin != FdOrigin::kOwn &&
         origin != FdOrigin::kInherited && origin != FdOrigin::kFromParent &&
         origin != FdOrigin::kBaseline;
}

// The word the record file uses for an origin.
const char* origin_name(FdOrigin origin) noexcept;

struct FdFacts {
  bool own = false;          // made by the probe or the tracker for themselves
  bool inherited = false;    // open at the program's start, not remade since
  bool exec_kept = false;    // and the image before the exec recorded its stack
  bool from_parent = false;  // open at the last fork, not remade since
  bool has_stack = false;    // a stack is known for it: the tracker's, or for a
                             // number past the table the one of its call site
  bool in_signal = false;    // last made in a signal handler
  bool baseline = false;     // open at the baseline mark, not remade since
};

// The first descriptor number the tracker cannot hold a stack for.
inline constexpr int kTrackedLimit = 8192;

// The one origin of open descriptor fd. A descriptor's own history decides
// before its number: one the probe or tracker made is theirs wherever it lies,
// and one held since an exec or fork keeps that origin whatever stack the
// table has copied for it. A number past the table's range is counted with its
// stack where one is known (the report says how many lie there), in a group of
// its own where none is.
FdOrigin classify(int fd, const FdFacts& facts, int tracked_limit = kTrackedLimit) noexcept;

// Counts per origin.
struct FdTally {
  uint32_t counts[kOriginCount] = {};

  void add(FdOrigin origin) noexcept { ++counts[static_cast<size_t>(origin)]; }
  uint32_t operator[](FdOrigin origin) const noexcept {
    return counts[static_cast<size_t>(origin)];
  }
  // Every open descriptor that is not the probe's or the tracker's own.
  uint32_t total() const noexcept;
};

// A fixed set of descriptor numbers, all clear at load. Each bit is set and
// cleared on its own with relaxed atomics: never a lock, never an allocation.
// Numbers outside it read as clear and are not stored.
template <size_t kBits>
class FdBits {
 public:
  static constexpr size_t kSize = kBits;

  void set(int fd) noexcept {
    if (in_range(fd)) word(fd).fetch_or(bit(fd), std::memory_order_relaxed);
  }
  // Writes only a word that holds the bit: a forked child that makes or closes
  // a number then copies no page of a set that never held it (a read of a page
  // its parent has is free), and the common case pays no locked instruction.
  void clear(int fd) noexcept {
    if (in_range(fd) && (word(fd).load(std::memory_order_relaxed) & bit(fd)) != 0)
      word(fd).fetch_and(~bit(fd), std::memory_order_relaxed);
  }
  bool test(int fd) const noexcept {
    return in_range(fd) &&
           (words_[static_cast<size_t>(fd) / kWordBits].load(std::memory_order_relaxed) & bit(fd)) != 0;
  }
  // Clears the words that hold numbers below limit; the rest stay as they are.
  void clear_below(int limit) noexcept {
    const size_t n = limit <= 0 ? 0 : (static_cast<size_t>(limit) + kWordBits - 1) / kWordBits;
    for (size_t i = 0; i < n && i < kWords; ++i) words_[i].store(0, std::memory_order_relaxed);
  }

 private:
  using Word = uintptr_t;
  static constexpr size_t kWordBits = sizeof(Word) * 8;
  static constexpr size_t kWords = (kBits + kWordBits - 1) / kWordBits;

  static bool in_range(int fd) noexcept { return fd >= 0 && static_cast<size_t>(fd) < kBits; }
  static Word bit(int fd) noexcept { return Word{1} << (static_cast<size_t>(fd) % kWordBits); }
  std::atomic<Word>& word(int fd) noexcept { return words_[static_cast<size_t>(fd) / kWordBits]; }

  std::atomic<Word> words_[kWords] = {};
};

}  // namespace fieldprobe

#endif  // FIELDPROBE_FD_ACCOUNT_H
