// The guard is only worth something if it fires: every entry point, called
// through a path the optimiser cannot remove, must be counted.
#include "alloc_guard.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <thread>

namespace {

// Keeps a pointer alive in the optimiser's eyes, so that a new/delete pair
// cannot be folded away.
template <typename T>
void escape(T* pointer) {
  asm volatile("" : : "g"(pointer) : "memory");
}

struct EntryPoint {
  const char* name;
  void (*call)();
};

[[gnu::noinline]] void call_malloc() { void* p = malloc(24); escape(p); free(p); }
[[gnu::noinline]] void call_calloc() { void* p = calloc(3, 8); escape(p); free(p); }
[[gnu::noinline]] void call_realloc() {
  void* p = realloc(nullptr, 16);
  escape(p);
  free(p);
}
[[gnu::noinline]] void call_aligned_alloc() { void* p = aligned_alloc(64, 64); escape(p); free(p); }
[[gnu::noinline]] void call_posix_memalign() {
  void* p = nullptr;
  if (posix_memalign(&p, 64, 64) == 0) escape(p);
  free(p);
}
[[gnu::noinline]] void call_memalign() { void* p = memalign(64, 64); escape(p); free(p); }
[[gnu::noinline]] void call_new() { int* p = new int(7); escape(p); delete p; }
[[gnu::noinline]] void call_new_array() { int* p = new int[5]; escape(p); delete[] p; }
[[gnu::noinline]] void call_new_nothrow() {
  int* p = new (std::nothrow) int(7);
  escape(p);
  delete p;
}
[[gnu::noinline]] void call_new_aligned() {
  struct alignas(128) Wide { char bytes[128]; };
  Wide* p = new Wide;
  escape(p);
  delete p;
}
// Allocations made inside the C library and the C++ runtime go through the
// same definitions.
[[gnu::noinline]] void call_strdup() { char* p = strdup("stacktally"); escape(p); free(p); }
[[gnu::noinline]] void call_string_reserve() {
  std::string text;
  text.reserve(200);
  escape(text.data());
}

const EntryPoint kEntryPoints[] = {
    {"malloc", call_malloc},
    {"calloc", call_calloc},
    {"realloc", call_realloc},
    {"aligned_alloc", call_aligned_alloc},
    {"posix_memalign", call_posix_memalign},
    {"memalign", call_memalign},
    {"new", call_new},
    {"new[]", call_new_array},
    {"new(nothrow)", call_new_nothrow},
    {"new(align_val_t)", call_new_aligned},
    {"strdup in the C library", call_strdup},
    {"std::string in the C++ runtime", call_string_reserve},
};

// Each call allocates and frees, so both must show. ThreadSanitizer's hooks
// report an aligned allocation only when it is freed: one call is all that
// can be asked of the hooks.
TEST(AllocGuard, CountsEveryEntryPointOnTheCallingThread) {
  const uint64_t expected = alloc_guard::uses_sanitizer_hooks() ? 1 : 2;
  for (const EntryPoint& entry : kEntryPoints) {
    alloc_guard::ThreadAllocationCounter counter;
    entry.call();
    const uint64_t calls = counter.calls();
    EXPECT_GE(calls, expected) << entry.name;
  }
}

TEST(AllocGuard, StaysQuietWithoutAllocation) {
  char buffer[32];
  alloc_guard::ThreadAllocationCounter counter;
  memset(buffer, 'x', sizeof(buffer) - 1);
  buffer[sizeof(buffer) - 1] = '\0';
  escape(buffer);
  const size_t length = strlen(buffer);
  free(nullptr);
  const uint64_t calls = counter.calls();
  EXPECT_EQ(calls, 0u);
  EXPECT_EQ(length, sizeof(buffer) - 1);
}

TEST(AllocGuard, ThreadCounterIgnoresOtherThreadsAndProcessGuardSeesThem) {
  alloc_guard::ProcessAllocationGuard guard;
  std::thread other;  // started before counting: creating a thread allocates
  {
    alloc_guard::ThreadAllocationCounter counter;
    uint64_t seen_before = guard.calls();
    other = std::thread([] { call_malloc(); });
    other.join();
    // std::thread itself allocates its state on this thread; what matters is
    // that the other thread's malloc and free reach the process-wide count.
    EXPECT_GE(guard.calls() - seen_before, counter.calls() + 2);
  }
}

}  // namespace
