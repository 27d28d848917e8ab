// A process-wide, bounded map from return address to frame. Hits take no lock:
// an entry is written once, published by a release store of its key, and never
// changed or removed after, so a reader that sees the key sees the whole frame.
// When an address's probe window is full the cache stops growing for it and
// every later miss there is resolved afresh: slower, never wrong.
#ifndef STACKTALLY_UNWIND_ADDRESS_CACHE_H
#define STACKTALLY_UNWIND_ADDRESS_CACHE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "unwindstack/android_unwinder.h"

namespace unwindstack::internal {

class AddressCache {
 public:
  // Entries the process-wide cache holds: 8192 x 32 bytes on 64-bit targets,
  // x 24 on 32-bit ARM, reserved as zero pages that fill in as they are used.
  static constexpr size_t kDefaultCapacity = 8192;

  // capacity is rounded up to a power of two; the table is reserved now.
  explicit AddressCache(size_t capacity);
  ~AddressCache();
  AddressCache(const AddressCache&) = delete;
  AddressCache& operator=(const AddressCache&) = delete;

  // The process-wide cache, built on first use and never destroyed.
  static AddressCache& Process();

  // The frame of return address pc.
  FrameData Lookup(uintptr_t pc) {
    FrameData frame;
    if (Find(pc, frame)) return frame;
    return Fill(pc);
  }

  bool reserved() const noexcept { return table_ != nullptr; }
  size_t capacity() const noexcept { return mask_ + 1; }
  // Entries published so far, and misses that found no room (for tests).
  size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  size_t refused() const noexcept { return refused_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::atomic<uintptr_t> key;  // kEmpty, kClaimed, or the published address
    FrameData frame;
  };
  static constexpr uintptr_t kEmpty = 0;
  static constexpr uintptr_t kClaimed = 1;  // never a return address
  static constexpr size_t kProbes = 16;

  size_t Slot(uintptr_t pc) const noexcept {
    if constexpr (sizeof(uintptr_t) == 8)
      return static_cast<size_t>((uint64_t{pc} * 0x9e3779b97f4a7c15ull) >> shift_);
    else
      return static_cast<size_t>((static_cast<uint32_t>(pc) * 0x9e3779b9u) >> shift_);
  }

  bool Find(uintptr_t pc, FrameData& out) const noexcept {
    if (table_ == nullptr) return false;
    size_t slot = Slot(pc);
    for (size_t probe = 0; probe < probes_; ++probe, slot = (slot + 1) & mask_) {
      const uintptr_t key = table_[slot].key.load(std::memory_order_acquire);
      if (key == pc) {
        out = table_[slot].frame;
        return true;
      }
      if (key == kEmpty) return false;
    }
    return false;
  }

  FrameData Fill(uintptr_t pc);

  Entry* table_ = nullptr;
  size_t bytes_ = 0;
  size_t mask_ = 0;
  unsigned shift_ = 0;
  size_t probes_ = 0;
  std::atomic<size_t> used_{0};
  std::atomic<size_t> refused_{0};
};

// Test hooks that are not part of the exported interface.
struct UnwinderAccess {
  static void UseCache(AndroidLocalUnwinder& unwinder, AddressCache& cache) {
    unwinder.cache_ = &cache;
  }
};

}  // namespace unwindstack::internal

#endif  // STACKTALLY_UNWIND_ADDRESS_CACHE_H
