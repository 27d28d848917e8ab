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
  struct Entry {
    std::atomic<uintptr_t> key;  // kEmpty, kClaimed, or the published address
    FrameData frame;
  };
  static constexpr uintptr_t kEmpty = 0;
  static constexpr uintptr_t kClaimed = 1;  // never a return address
  static constexpr size_t kProbes = 16;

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

  // The table's shape copied into registers, for a loop of lookups whose
  // stores the compiler could not otherwise tell apart from the fields.
  class View {
   public:
    explicit View(const AddressCache& cache)
        : table_(cache.table_), mask_(cache.mask_), shift_(cache.shift_), probes_(cache.probes_) {}

    // Starts loading pc's first slot, so that a walk's lookups overlap.
    void Prefetch(uintptr_t pc) const noexcept {
      if (table_ != nullptr) __builtin_prefetch(&table_[Slot(pc)]);
    }

    // The cached frame of pc, or null. A published entry never changes, so the
    // pointer stays good. No lock, no allocation.
    const FrameData* Find(uintptr_t pc) const noexcept {
      if (table_ == nullptr) return nullptr;
      size_t slot = Slot(pc);
      for (size_t probe = 0; probe < probes_; ++probe, slot = (slot + 1) & mask_) {
        const uintptr_t key = table_[slot].key.load(std::memory_order_acquire);
        if (key == pc) return &table_[slot].frame;
        if (key == kEmpty) return nullptr;
      }
      return nullptr;
    }

    size_t Slot(uintptr_t pc) const noexcept {
      if constexpr (sizeof(uintptr_t) == 8)
        return static_cast<size_t>((uint64_t{pc} * 0x9e3779b97f4a7c15ull) >> shift_);
      else
        return static_cast<size_t>((static_cast<uint32_t>(pc) * 0x9e3779b9u) >> shift_);
    }

   private:
    Entry* table_;
    size_t mask_;
    unsigned shift_;
    size_t probes_;
    friend class AddressCache;
  };

  const FrameData* Find(uintptr_t pc) const noexcept { return View(*this).Find(pc); }

  // Resolves pc the slow way and publishes it when there is room.
  FrameData Fill(uintptr_t pc);

  // The frame of return address pc.
  FrameData Lookup(uintptr_t pc) {
    const FrameData* hit = Find(pc);
    return hit != nullptr ? *hit : Fill(pc);
  }

  bool reserved() const noexcept { return table_ != nullptr; }
  size_t capacity() const noexcept { return mask_ + 1; }
  // Entries published so far, and misses that found no room (for tests).
  size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  size_t refused() const noexcept { return refused_.load(std::memory_order_relaxed); }

 private:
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
