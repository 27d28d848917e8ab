// Proof that a code path does not touch the heap.
//
// Linking the `alloc_guard` library into a test binary routes every allocator
// entry point of the process through counters: malloc, calloc, realloc, free,
// aligned_alloc, posix_memalign, memalign, valloc, pvalloc and every form of
// operator new and delete (sized, aligned, nothrow). Calls made by the C
// library and by libstacktally.so on the program's behalf are seen too, since
// the executable's definitions take precedence over the C library's.
//
// In an unsanitized build the library defines those functions itself and
// forwards them to the C library's allocator. Under AddressSanitizer or
// ThreadSanitizer the sanitizer owns the allocator and cannot be replaced, so
// the same counters are fed from its allocation and deallocation hooks
// instead; realloc then counts as the allocation and the free it does.
//
// Two ways to count:
//   ThreadAllocationCounter  calls made by the current thread while it lives;
//                            unaffected by other threads (the test harness,
//                            a reader thread).
//   ProcessAllocationGuard   calls made by any thread while it lives; use it
//                            when the code under test may hand work to other
//                            threads. At most one may be alive at a time.
//
// Example:
//   alloc_guard::ThreadAllocationCounter counter;
//   async_safe_format_buffer(buffer, sizeof(buffer), "%d: %m", 42);
//   EXPECT_EQ(counter.calls(), 0u);
//
// Keep gtest assertions outside the counted region when a message could be
// built: a failing EXPECT allocates its message.
#ifndef STACKTALLY_TESTS_SUPPORT_ALLOC_GUARD_H
#define STACKTALLY_TESTS_SUPPORT_ALLOC_GUARD_H

#include <stdint.h>

namespace alloc_guard {

// Calls of any allocator entry point by the calling thread since it started.
uint64_t thread_calls() noexcept;

class ThreadAllocationCounter {
 public:
  ThreadAllocationCounter() noexcept : start_(thread_calls()) {}
  // Allocator calls made by this thread since construction.
  uint64_t calls() const noexcept { return thread_calls() - start_; }

 private:
  uint64_t start_;
};

class ProcessAllocationGuard {
 public:
  ProcessAllocationGuard() noexcept;
  ~ProcessAllocationGuard();
  ProcessAllocationGuard(const ProcessAllocationGuard&) = delete;
  ProcessAllocationGuard& operator=(const ProcessAllocationGuard&) = delete;
  // Allocator calls made by any thread since construction.
  uint64_t calls() const noexcept;
};

// True when counting goes through sanitizer hooks rather than interposition.
bool uses_sanitizer_hooks() noexcept;

}  // namespace alloc_guard

#endif  // STACKTALLY_TESTS_SUPPORT_ALLOC_GUARD_H
