/*
 * Replaces the global operator new and delete with versions over malloc and free that count calls
 * and can be told to fail. Arming and the call count belong to each thread, so one thread's forced
 * failures leave the others' allocations alone. The live count is shared by all threads, since a
 * block may be freed on a thread other than the one that allocated it.
 */
#include "fail_new.h"

#include <stdlib.h>

#include <atomic>
#include <new>

namespace {

thread_local bool armed = false;
thread_local uint64_t successes_left = 0;
thread_local uint64_t calls = 0;
std::atomic<int64_t> live_blocks{0};

// Null when the allocation is to fail.
void* allocate(size_t size) noexcept {
  // Counts attempts, so a call that is made to fail is included.
  ++calls;
  if (armed) {
    if (successes_left == 0) return nullptr;
    --successes_left;
  }
  // malloc(0) may return null, which would pass for a failed allocation.
  void* block = malloc(size == 0 ? 1 : size);
  if (block != nullptr) live_blocks.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void release(void* block) noexcept {
  // Deleting null is legal and was never counted, so it must not lower the live count.
  if (block == nullptr) return;
  live_blocks.fetch_sub(1, std::memory_order_relaxed);
  free(block);
}

void* allocate_or_throw(size_t size) {
  void* block = allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

namespace fail_new {

// With succeed = 2, this thread's next two allocations go to malloc and the third and later ones
// fail until disarm().
void fail_after(uint64_t succeed) noexcept {
  successes_left = succeed;
  armed = true;
}
void disarm() noexcept { armed = false; }
uint64_t thread_calls() noexcept { return calls; }
int64_t live() noexcept { return live_blocks.load(); }

}  // namespace fail_new

// Visible: the build hides everything by default, and a hidden replacement
// would replace nothing outside this executable.
#define REPLACEMENT __attribute__((visibility("default")))

REPLACEMENT void* operator new(size_t size) { return allocate_or_throw(size); }
REPLACEMENT void* operator new[](size_t size) { return allocate_or_throw(size); }
REPLACEMENT void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
REPLACEMENT void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
REPLACEMENT void operator delete(void* block) noexcept { release(block); }
REPLACEMENT void operator delete[](void* block) noexcept { release(block); }
REPLACEMENT void operator delete(void* block, size_t) noexcept { release(block); }
REPLACEMENT void operator delete[](void* block, size_t) noexcept { release(block); }
REPLACEMENT void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
REPLACEMENT void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
