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
#include <cstdint>
#include <mutex>
#include <vector>

#include <unwindstack/android_unwinder.h>

#define STACKTALLY_EXPORT __attribute__((visibility("default")))

// Records the calling thread's stack (at most 64 frames) as the stack of index,
// replacing what the index held. Negative indices and indices without a slot are
// ignored.
STACKTALLY_EXPORT void add_backtrace(int index);
// Forgets the stack of index.
STACKTALLY_EXPORT void remove_backtrace(int index);
// Forgets every stack that a dump can see (indices below 8192).
STACKTALLY_EXPORT void clear_backtraces();
// Logs every recorded stack and the most common one; with a directory, also
// writes the groups to dir/track_u<uid>_p<pid>. dir may be null.
STACKTALLY_EXPORT void dump_backtraces(const char* dir);
// Logs every recorded stack, every group, and the most common one.
STACKTALLY_EXPORT void log_all_backtraces();

// One slot: the stack last recorded for its index, frame 0 first.
struct BtEntry {
  std::mutex mutex;
  std::vector<unwindstack::FrameData> frames;
};

// The overflow block: slots for the indices from the primary count up, in an
// anonymous mapping of its own made on first use and kept for the process.
struct BtOverflow {
  uint32_t count;
  BtEntry* entries() noexcept;
};

// The process-wide table. All-zero memory is an empty table, so it is valid
// before any code of the library runs.
template <uint32_t kPrimary>
class BtTableImpl {
 public:
  constexpr BtTableImpl() noexcept = default;
  ~BtTableImpl();
  BtTableImpl(const BtTableImpl&) = delete;
  BtTableImpl& operator=(const BtTableImpl&) = delete;

  // The slot of index, or null when it has none. Takes no lock. The first
  // lookup of an index from kPrimary to 2 * kPrimary maps the overflow block;
  // when that mapping fails the process ends.
  STACKTALLY_EXPORT BtEntry* at(uint32_t index);

  // Upper bound (exclusive) of a walk over all slots: 2 * kPrimary once the
  // overflow block exists, else kPrimary.
  uint32_t walk_limit() const noexcept {
    return overflow.load(std::memory_order_acquire) != nullptr ? 2 * kPrimary : kPrimary;
  }

  BtEntry entries[kPrimary];
  std::atomic<BtOverflow*> overflow{nullptr};
};

extern STACKTALLY_EXPORT BtTableImpl<4096> stack_traces;

#endif  // STACKTALLY_STACKTALLY_H
