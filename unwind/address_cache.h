// A process-wide map from return address to frame. Hits take no lock: an
// entry is written once, published by a release store of its key, and never
// changed after, so a reader that sees the key sees the whole frame.
//
// The process's cache grows (to kMaxCapacity) by building a table twice the
// size and publishing it; a walk keeps the table it started with, and tables
// that were outgrown stay mapped, since a walk may still be reading one
// (together at most the size of the current one). Past its largest size, an
// address whose probe window is full is not cached, and every later miss
// there is resolved afresh: slower, never wrong.
//
// A frame of an object that can be unloaded is used only while the loader
// has not closed that object since (the symbolizer's MapRecord says); such a
// check costs one visit to the loader's list per walk, and only walks through
// such objects pay it. A stale entry is buried, never changed, and the fresh
// frame takes another slot.
#ifndef STACKTALLY_UNWIND_ADDRESS_CACHE_H
#define STACKTALLY_UNWIND_ADDRESS_CACHE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "symbolizer.h"
#include "unwindstack/android_unwinder.h"

namespace unwindstack::internal {

class AddressCache {
  struct Entry {
    std::atomic<uintptr_t> key;  // kEmpty, kClaimed, kBuried, or the published address
    FrameData frame;
  };
  static constexpr uintptr_t kEmpty = 0;
  static constexpr uintptr_t kClaimed = 1;  // never a return address
  static constexpr uintptr_t kBuried = 2;   // a stale entry's slot: never reused
  static constexpr size_t kProbes = 16;

  // Fibonacci hashing: the top bits of pc times 2^w / phi.
  static size_t SlotOf(uintptr_t pc, unsigned shift) noexcept {
    if constexpr (sizeof(uintptr_t) == 8)
      return static_cast<size_t>((uint64_t{pc} * 0x9e3779b97f4a7c15ull) >> shift);
    else
      return static_cast<size_t>((static_cast<uint32_t>(pc) * 0x9e3779b9u) >> shift);
  }

  struct Table {
    Entry* entries;
    size_t mask;
    unsigned shift;
    size_t probes;
    size_t bytes;
    std::atomic<size_t> used{0};
    Table* outgrown = nullptr;  // kept: a walk may still be reading it
  };

 public:
  // Entries the process-wide cache starts with: 8192 x 32 bytes on 64-bit
  // targets, x 24 on 32-bit ARM, mapped when the first unwinder is built (its
  // pages made real as entries land on them); and the most it grows to.
  static constexpr size_t kDefaultCapacity = 8192;
  static constexpr size_t kMaxCapacity = size_t{1} << 18;

  // capacity, and max_capacity when it is larger, are rounded up to powers of
  // two; the first table is reserved now. Without max_capacity the cache
  // never grows.
  explicit AddressCache(size_t capacity, size_t max_capacity = 0);
  ~AddressCache();
  AddressCache(const AddressCache&) = delete;
  AddressCache& operator=(const AddressCache&) = delete;

  // The process-wide cache, built on first use and never destroyed.
  static AddressCache& Process();

  // The table's shape copied into registers, for a loop of lookups whose
  // stores the compiler could not otherwise tell apart from the fields; one
  // walk's view of the cache.
  class View {
   public:
    View(const AddressCache& cache, WalkGeneration& generation) : generation_(&generation) {
      const Table* table = cache.table_.load(std::memory_order_acquire);
      if (table == nullptr) return;
      table_ = table->entries;
      mask_ = table->mask;
      shift_ = table->shift;
      probes_ = table->probes;
    }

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
        if (key == pc) {
          const FrameData& frame = table_[slot].frame;
          if (FrameMayGoStale(frame) && !FrameIsCurrent(frame, generation_->Now())) return nullptr;
          return &frame;
        }
        if (key == kEmpty) return nullptr;
      }
      return nullptr;
    }

    size_t Slot(uintptr_t pc) const noexcept { return SlotOf(pc, shift_); }

   private:
    Entry* table_ = nullptr;
    size_t mask_ = 0;
    unsigned shift_ = 0;
    size_t probes_ = 0;
    WalkGeneration* generation_;
  };

  const FrameData* Find(uintptr_t pc) const noexcept {
    WalkGeneration generation;
    return View(*this, generation).Find(pc);
  }

  // Resolves pc the slow way and publishes it when there is room.
  FrameData Fill(uintptr_t pc);

  // The frame of return address pc.
  FrameData Lookup(uintptr_t pc) {
    const FrameData* hit = Find(pc);
    return hit != nullptr ? *hit : Fill(pc);
  }

  bool reserved() const noexcept { return table_.load(std::memory_order_acquire) != nullptr; }
  // The current table's entries, and how many of them are published (for tests).
  size_t capacity() const noexcept;
  size_t used() const noexcept;
  // Misses that found no room.
  size_t refused() const noexcept { return refused_.load(std::memory_order_relaxed); }

 private:
  static Table* NewTable(size_t capacity);
  // Publishes frame for pc in table; false when its probe window is full.
  bool Publish(Table& table, uintptr_t pc, const FrameData& frame);
  // Replaces a table that is filling up with one twice its size; false when
  // the cache is at its largest or another thread is growing it.
  bool Grow(Table* outgrown);

  std::atomic<Table*> table_{nullptr};
  size_t max_capacity_ = 0;
  std::atomic_flag growing_{};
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
