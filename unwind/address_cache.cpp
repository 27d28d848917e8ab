#include "address_cache.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>

#include "symbolizer.h"

namespace unwindstack::internal {
namespace {

size_t PowerOfTwoAtLeast(size_t n) {
  size_t size = 2;
  while (size < n) size <<= 1;
  return size;
}

}  // namespace

AddressCache::Table* AddressCache::NewTable(size_t capacity) {
  const size_t size = PowerOfTwoAtLeast(capacity);
  unsigned bits = 0;
  while ((size_t{1} << bits) < size) ++bits;
  const size_t bytes = size * sizeof(Entry);
  // Fresh anonymous pages are zero, which is kEmpty in every key and an empty
  // frame, so nothing needs constructing. Not populated: every exec'd image
  // would pay for all of them at load (some 5% of a shell loop of /bin/true),
  // while a process that records touches only the pages its stacks hash to,
  // each once.
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  auto* table = new Table;
  table->entries = static_cast<Entry*>(memory);
  table->mask = size - 1;
  table->shift = static_cast<unsigned>(sizeof(uintptr_t) * 8) - bits;
  table->probes = std::min(kProbes, size);
  table->bytes = bytes;
  return table;
}

AddressCache::AddressCache(size_t capacity, size_t max_capacity) {
  Table* table = NewTable(capacity);
  if (table == nullptr) return;
  max_capacity_ = std::max(table->mask + 1, PowerOfTwoAtLeast(max_capacity));
  table_.store(table, std::memory_order_release);
}

// Only caches that never grew are destroyed (the tests' own): the process's
// cache lives for ever, so an outgrown table never needs finding here.
AddressCache::~AddressCache() {
  if (Table* table = table_.load(std::memory_order_relaxed)) {
    munmap(table->entries, table->bytes);
    delete table;
  }
}

AddressCache& AddressCache::Process() {
  static AddressCache* const cache = [] {
    auto* made = new AddressCache(kDefaultCapacity, kMaxCapacity);
    // A child forked while another thread was growing the cache would find
    // the flag set for ever and never grow; the child's only thread is the
    // one that forked, so nothing grows there now.
    pthread_atfork(nullptr, nullptr, [] { Process().growing_.clear(); });
    return made;
  }();
  return *cache;
}

size_t AddressCache::capacity() const noexcept {
  const Table* table = table_.load(std::memory_order_acquire);
  return table != nullptr ? table->mask + 1 : 0;
}

size_t AddressCache::used() const noexcept {
  const Table* table = table_.load(std::memory_order_acquire);
  return table != nullptr ? table->used.load(std::memory_order_relaxed) : 0;
}

bool AddressCache::Publish(Table& table, uintptr_t pc, const FrameData& frame) {
  size_t slot = SlotOf(pc, table.shift);
  for (size_t probe = 0; probe < table.probes; ++probe, slot = (slot + 1) & table.mask) {
    Entry& entry = table.entries[slot];
    uintptr_t key = entry.key.load(std::memory_order_acquire);
    // A failed claim reads what another thread put there with acquire, so
    // that a published frame may be read below (a won claim needs no order,
    // but may not be weaker than a lost one).
    if (key == kEmpty && entry.key.compare_exchange_strong(key, kClaimed, std::memory_order_acquire,
                                                           std::memory_order_acquire)) {
      entry.frame = frame;
      entry.key.store(pc, std::memory_order_release);
      table.used.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    if (key == pc) {
      // Another thread may have published pc meanwhile; one copy is enough.
      // An entry left over from an object that was closed since is buried,
      // so that no lookup finds it before the fresh one.
      const FrameData& held = entry.frame;
      if (!FrameMayGoStale(held) || FrameIsCurrent(held, LoaderGeneration())) return true;
      entry.key.compare_exchange_strong(key, kBuried, std::memory_order_relaxed);
    }
  }
  return false;
}

bool AddressCache::Grow(Table* outgrown) {
  if (outgrown->mask + 1 >= max_capacity_) return false;
  if (growing_.test_and_set(std::memory_order_acquire)) return false;
  bool grown = table_.load(std::memory_order_acquire) != outgrown;  // by another thread
  if (!grown) {
    if (Table* bigger = NewTable((outgrown->mask + 1) * 2)) {
      // Entries published into the old table after they were copied are
      // lost to the new one, and simply filled again on their next miss.
      for (size_t i = 0; i <= outgrown->mask; ++i) {
        const Entry& entry = outgrown->entries[i];
        const uintptr_t key = entry.key.load(std::memory_order_acquire);
        if (key > kBuried) Publish(*bigger, key, entry.frame);
      }
      bigger->outgrown = outgrown;
      table_.store(bigger, std::memory_order_release);
      grown = true;
    }
  }
  growing_.clear(std::memory_order_release);
  return grown;
}

FrameData AddressCache::Fill(uintptr_t pc) {
  const FrameData frame = ResolveReturnAddress(pc);
  Table* table = table_.load(std::memory_order_acquire);
  if (table == nullptr || pc <= kBuried) return frame;
  if (Publish(*table, pc, frame)) {
    // Grown at half full, the probe windows stay short.
    if (table->used.load(std::memory_order_relaxed) > (table->mask + 1) / 2) Grow(table);
    return frame;
  }
  if (Grow(table) && Publish(*table_.load(std::memory_order_acquire), pc, frame)) return frame;
  refused_.fetch_add(1, std::memory_order_relaxed);
  return frame;
}

}  // namespace unwindstack::internal
