// stacktally: find the code path that holds the most indices.
//
// A component that hands out indices (descriptors, handles, slot numbers) calls
// add_backtrace(i) when it takes index i and remove_backtrace(i) when it gives it
// back; the library keeps the call stack of the thread that last took each index.
// log_all_backtraces() and dump_backtraces(dir) log every recorded stack, group
// identical stacks, and name the most common one: the likeliest leak.
//
// Recording may run on any thread at any time after load. Dumps allocate nothing
// and never wait for a slot that another thread holds; two dumps must not
// overlap (a second one that starts while one runs is refused and logged).
//
// Example:
//   int fd = open(path, O_RDONLY);
//   if (fd >= 0) add_backtrace(fd);
//   ...
//   remove_backtrace(fd);
//   close(fd);
//   ...
//   log_all_backtraces();              // everything to the system log
//   dump_backtraces("/data/local/tmp");  // plus a record file per process
#ifndef STACKTALLY_STACKTALLY_H
#define STACKTALLY_STACKTALLY_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include <unwindstack/android_unwinder.h>

#define STACKTALLY_EXPORT __attribute__((visibility("default")))

// Records the calling thread's stack (at most 64 frames, the library's own
// frames left out) as the stack of index, replacing what the index held; when
// no stack can be had the index is left with none. Negative indices and indices
// without a slot are ignored. Not async-signal-safe: it allocates and locks.
// An exception from the unwinder leaves the index with no stack and goes on to
// the caller.
STACKTALLY_EXPORT void add_backtrace(int index);
// Forgets the stack of index; indices without a slot are ignored.
STACKTALLY_EXPORT void remove_backtrace(int index);
// Forgets every stack that a dump can see (indices below 8192).
STACKTALLY_EXPORT void clear_backtraces();
// Logs every recorded stack and the most common one; with a directory, also
// writes the groups to dir/track_u<uid>_p<pid>. dir may be null.
STACKTALLY_EXPORT void dump_backtraces(const char* dir);
// Logs every recorded stack, every group, and the most common one.
STACKTALLY_EXPORT void log_all_backtraces();

// One slot: the stack last recorded for its index, frame 0 first, or nothing.
// The mutex guards frames. Emptying a slot keeps the array's storage. A primary
// slot starts with room for 64 frames in the library's own reservation, which
// the frames' allocator never hands to operator delete: a caller may assign,
// grow, swap or move arrays of its own in, and they are freed as it made them.
struct BtEntry {
  std::mutex mutex;
  std::vector<unwindstack::FrameData> frames;
};

// The overflow block: slots for the indices from the primary count up, at the
// start of an anonymous mapping of its own, made on first use and kept for the
// life of the process. count is written before the block is published and
// never changes.
struct BtOverflow {
  // The slots follow the count word, aligned as a slot must be.
  static constexpr size_t kEntriesOffset =
      (sizeof(uint32_t) + alignof(BtEntry) - 1) / alignof(BtEntry) * alignof(BtEntry);

  uint32_t count;

  BtEntry* entries() noexcept {
    return reinterpret_cast<BtEntry*>(reinterpret_cast<unsigned char*>(this) + kEntriesOffset);
  }
};

// The process-wide table. All-zero memory is an empty table, so it is valid
// before any code of the library runs.
//
// Index space, for index i:
//   i < kPrimary                       entries[i]
//   kPrimary <= i <= kCreateBound      overflow slot i - kPrimary; the first such
//                                      lookup maps and publishes the block
//   above that, below kPrimary + kOverflowCount
//                                      overflow slot i - kPrimary once a block
//                                      exists, else none (nothing is mapped)
//   from kPrimary + kOverflowCount up  none
// A walk (see walk_limit) covers the indices below kCreateBound only, so the
// overflow slots from kCreateBound up are reached through at() alone.
template <uint32_t kPrimary>
class BtTableImpl {
 public:
  static constexpr size_t kPageSize = 4096;
  // The overflow mapping: the count word and kPrimary slots, in whole pages.
  static constexpr size_t kOverflowBytes =
      (BtOverflow::kEntriesOffset + kPrimary * sizeof(BtEntry) + kPageSize - 1) / kPageSize *
      kPageSize;
  // Every whole slot that fits in that mapping after the count word.
  static constexpr uint32_t kOverflowCount =
      static_cast<uint32_t>((kOverflowBytes - BtOverflow::kEntriesOffset) / sizeof(BtEntry));
  // The highest index whose lookup creates the block, and the bound (exclusive)
  // of a walk once the block exists.
  static constexpr uint32_t kCreateBound = 2 * kPrimary;

  static_assert(kOverflowBytes % kPageSize == 0);
  static_assert(BtOverflow::kEntriesOffset % alignof(BtEntry) == 0);
  static_assert(BtOverflow::kEntriesOffset + kPrimary * sizeof(BtEntry) <= kOverflowBytes &&
                    kOverflowBytes - kPageSize < BtOverflow::kEntriesOffset + kPrimary * sizeof(BtEntry),
                "whole pages, none of them spare");
  static_assert(BtOverflow::kEntriesOffset + kOverflowCount * sizeof(BtEntry) <= kOverflowBytes &&
                    BtOverflow::kEntriesOffset + (kOverflowCount + 1) * sizeof(BtEntry) > kOverflowBytes,
                "count is every whole slot that fits");
  static_assert(kOverflowCount > kCreateBound - kPrimary,
                "every index that creates the block has a slot in it");

  constexpr BtTableImpl() noexcept = default;
  // The teardown: destroys the primary slots, last to first. Takes no lock, so
  // no other thread may use the table any more. The overflow block is left
  // as it is: never unmapped, its slots never destroyed.
  ~BtTableImpl();
  BtTableImpl(const BtTableImpl&) = delete;
  BtTableImpl& operator=(const BtTableImpl&) = delete;

  // The slot of index, or null when it has none. Takes no lock. The first
  // lookup of an index from kPrimary to kCreateBound maps the overflow block;
  // when that mapping fails the process ends with a fatal report. An
  // allocation failure while the block is prepared leaves here as
  // std::bad_alloc, with nothing published and nothing left mapped.
  STACKTALLY_EXPORT BtEntry* at(uint32_t index);

  // Upper bound (exclusive) of a walk over all slots: kCreateBound once the
  // overflow block exists, else kPrimary. A walk reads it afresh before each
  // index after the first, so a block published meanwhile is walked too.
  uint32_t walk_limit() const noexcept {
    return overflow.load(std::memory_order_acquire) != nullptr ? kCreateBound : kPrimary;
  }

  BtEntry entries[kPrimary];
  std::atomic<BtOverflow*> overflow{nullptr};
};

// The one table, exported as data so that other code in the process sees the
// slots themselves. Reach a slot through at(), and hold its mutex while reading
// its frames.
extern STACKTALLY_EXPORT BtTableImpl<4096> stack_traces;

#endif  // STACKTALLY_STACKTALLY_H
