#include "address_cache.h"

#include <sys/mman.h>

#include <algorithm>

#include "symbolizer.h"

namespace unwindstack::internal {

AddressCache::AddressCache(size_t capacity) {
  size_t size = 2;
  unsigned bits = 1;
  while (size < capacity) size <<= 1, ++bits;
  bytes_ = size * sizeof(Entry);
  // Fresh anonymous pages are zero, which is kEmpty in every key and an empty
  // frame, so nothing needs constructing.
  void* memory = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  table_ = static_cast<Entry*>(memory);
  mask_ = size - 1;
  shift_ = static_cast<unsigned>(sizeof(uintptr_t) * 8) - bits;
  probes_ = std::min(kProbes, size);
}

AddressCache::~AddressCache() {
  if (table_ != nullptr) munmap(table_, bytes_);
}

AddressCache& AddressCache::Process() {
  static AddressCache* cache = new AddressCache(kDefaultCapacity);
  return *cache;
}

FrameData AddressCache::Fill(uintptr_t pc) {
  const FrameData frame = ResolveReturnAddress(pc);
  if (table_ == nullptr || pc == kEmpty || pc == kClaimed) return frame;
  size_t slot = View(*this).Slot(pc);
  for (size_t probe = 0; probe < probes_; ++probe, slot = (slot + 1) & mask_) {
    uintptr_t key = table_[slot].key.load(std::memory_order_acquire);
    if (key == kEmpty &&
        table_[slot].key.compare_exchange_strong(key, kClaimed, std::memory_order_relaxed)) {
      table_[slot].frame = frame;
      table_[slot].key.store(pc, std::memory_order_release);
      used_.fetch_add(1, std::memory_order_relaxed);
      return frame;
    }
    // Another thread may have published pc meanwhile; one copy is enough.
    if (key == pc) return frame;
  }
  refused_.fetch_add(1, std::memory_order_relaxed);
  return frame;
}

}  // namespace unwindstack::internal
