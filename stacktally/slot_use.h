// Which slots are in use, kept so that a forked child can mend them.
//
// A child of fork has one thread. A slot that another thread of the parent had
// locked at the fork stays locked in the child for ever, and its frames may be
// half replaced. So every operation on a slot counts itself in before it asks
// for the slot's lock and out after it has let it go: in the child, a slot whose
// count is zero is unlocked and whole, and only the few others need mending.
// The counts are a small array of their own, so the child's handler reads a few
// kilobytes instead of every slot, and it writes only what it mends; adjacent
// indices, which different threads often hold at once, count on different
// cache lines.
//
// Everything here is async-signal-safe except SlotUse, whose thread-local mark
// is for the recording paths only.
#ifndef STACKTALLY_SLOT_USE_H
#define STACKTALLY_SLOT_USE_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include <stacktally/stacktally.h>

namespace stacktally {

inline constexpr uint32_t kPrimarySlots = 4096;
inline constexpr uint32_t kSlotCount = kPrimarySlots + BtTableImpl<4096>::kOverflowCount;
// Slots whose counts share one 64-byte line lie kLineStride indices apart.
inline constexpr uint32_t kCountsPerLine = 64 / sizeof(uint16_t);
inline constexpr uint32_t kLineStride = (kSlotCount + kCountsPerLine - 1) / kCountsPerLine;

alignas(64) inline constinit std::atomic<uint16_t> slot_users[kLineStride * kCountsPerLine] = {};

constexpr uint32_t user_count_index(uint32_t index) noexcept {
  return index % kCountsPerLine * kLineStride + index / kCountsPerLine;
}

inline void enter_slot(uint32_t index) noexcept {
  slot_users[user_count_index(index)].fetch_add(1, std::memory_order_seq_cst);
}
inline void leave_slot(uint32_t index) noexcept {
  slot_users[user_count_index(index)].fetch_sub(1, std::memory_order_release);
}

// The calling thread's own slot, so that a child forked from a signal handler
// that interrupted a recording does not pull the slot from under the
// interrupted call, which goes on in the child. Initial-exec: reading it from
// the fork handler must not allocate.
inline constexpr uint32_t kHolding = 0x80000000u;
inline thread_local uint32_t own_slot __attribute__((tls_model("initial-exec"))) = 0;

// Counts a recording path in for one slot for its lifetime. Declare it before
// the slot's lock guard, so that it leaves after the unlock.
class SlotUse {
 public:
  explicit SlotUse(uint32_t index) noexcept : index_(index) {
    own_slot = index + 1;
    enter_slot(index);
  }
  // After the lock is taken.
  void held() noexcept { own_slot = (index_ + 1) | kHolding; }
  ~SlotUse() {
    leave_slot(index_);
    own_slot = 0;
  }
  SlotUse(const SlotUse&) = delete;
  SlotUse& operator=(const SlotUse&) = delete;

 private:
  uint32_t index_;
};

// Registers the process's fork handlers (once per load of the library).
void register_fork_handlers();

// dump.cpp's part of the child's mending: the running flag is cleared unless
// the dump that set it is the forking thread's own; in that case the slot that
// dump holds is reported in *held_index (index + 1), else 0.
void mend_dump_in_child(pthread_t self, uint32_t* held_index) noexcept;

}  // namespace stacktally

#endif  // STACKTALLY_SLOT_USE_H
