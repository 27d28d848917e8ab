/*
 * Counts calls to the heap allocator, per thread and, while a guard is alive, for the whole
 * process. Each counted call goes through note_call, which always raises the calling thread's
 * counter and raises the shared one only while process_armed is set. One of two builds feeds it:
 * hooks installed in the sanitizer's allocator at start-up, or replacements for the C allocation
 * functions that count and then forward to the C library. In the second build, operator new and
 * delete are defined on top of those replacements, so they are counted there and not a second
 * time.
 */
#include "alloc_guard.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

#include <atomic>
#include <new>

namespace {

// Plain static TLS: reading it never allocates, not even in the first call of a
// thread, and it is ready before the loader first calls malloc.
__thread uint64_t thread_count __attribute__((tls_model("initial-exec")));
// Shared by all guards together with process_count, which is why two of them can't overlap: the
// second would reset the count and the first to end would disarm both.
std::atomic<bool> process_armed{false};
std::atomic<uint64_t> process_count{0};

// Runs inside the allocator, so it must not allocate, or it would call itself again. Relaxed order
// is enough because the counter guards no other data.
inline void note_call() noexcept {
  ++thread_count;
  if (process_armed.load(std::memory_order_relaxed)) {
    process_count.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

namespace alloc_guard {

uint64_t thread_calls() noexcept {
  // The compiler must not keep a stale copy across the counted code.
  asm volatile("" ::: "memory");
  return thread_count;
}

ProcessAllocationGuard::ProcessAllocationGuard() noexcept {
  // Zeroed before arming. In the other order, a call counted by another thread between the two
  // steps would be wiped out.
  process_count.store(0, std::memory_order_relaxed);
  process_armed.store(true, std::memory_order_seq_cst);
}

ProcessAllocationGuard::~ProcessAllocationGuard() {
  process_armed.store(false, std::memory_order_seq_cst);
}

uint64_t ProcessAllocationGuard::calls() const noexcept {
  // The guard holds no state of its own, so this reads the shared total, which the next guard
  // resets.
  return process_count.load(std::memory_order_seq_cst);
}

}  // namespace alloc_guard

#if defined(ALLOC_GUARD_SANITIZER_HOOKS)

// The sanitizer's allocator serves every entry point, operator new included,
// and reports each allocation and deallocation to these hooks.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));

namespace {

void on_malloc(const volatile void*, size_t) { note_call(); }
void on_free(const volatile void*) { note_call(); }

[[gnu::constructor]] void install_hooks() {
  // Stops the process if the hooks can't be installed. Otherwise the counters would stay at zero
  // and tests that expect no allocation would pass without measuring anything.
  if (__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) == 0) abort();
}

}  // namespace

bool alloc_guard::uses_sanitizer_hooks() noexcept { return true; }

#else  // interposition

extern "C" {
// glibc's own entry points to its allocator. Forwarding to the plain names would lead straight
// back into the definitions below and recurse without end.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);

// Keeps the replacements visible to shared libraries even if the build hides symbols by default. A
// hidden malloc would miss the calls those libraries make.
#define ALLOC_GUARD_EXPORT __attribute__((visibility("default")))

ALLOC_GUARD_EXPORT void* malloc(size_t size) {
  note_call();
  return __libc_malloc(size);
}

ALLOC_GUARD_EXPORT void* calloc(size_t count, size_t size) {
  note_call();
  return __libc_calloc(count, size);
}

ALLOC_GUARD_EXPORT void* realloc(void* pointer, size_t size) {
  // One realloc counts as one call here, even if the C library moves the data to a new block.
  note_call();
  return __libc_realloc(pointer, size);
}

ALLOC_GUARD_EXPORT void free(void* pointer) {
  // free(nullptr) is a no-op by contract; counting it would flag code that
  // merely passes an empty pointer on.
  if (pointer == nullptr) return;
  note_call();
  __libc_free(pointer);
}

ALLOC_GUARD_EXPORT void* memalign(size_t alignment, size_t size) {
  note_call();
  return __libc_memalign(alignment, size);
}

ALLOC_GUARD_EXPORT void* aligned_alloc(size_t alignment, size_t size) {
  note_call();
  return __libc_memalign(alignment, size);
}

ALLOC_GUARD_EXPORT int posix_memalign(void** out, size_t alignment, size_t size) {
  note_call();
  // An alignment of 4 fails the first test where pointers have 8 bytes, and 24 fails the second
  // because 24 & 23 is 16. Zero passes both, so it needs its own test. A rejected call has already
  // been counted.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) {
    return EINVAL;
  }
  void* pointer = __libc_memalign(alignment, size);
  // The error is the return value, as POSIX requires, and *out is left untouched.
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}

ALLOC_GUARD_EXPORT void* valloc(size_t size) {
  note_call();
  return __libc_valloc(size);
}

ALLOC_GUARD_EXPORT void* pvalloc(size_t size) {
  note_call();
  return __libc_pvalloc(size);
}

}  // extern "C"

namespace {

// Follows the standard's rules for operator new: call the new-handler and try again until memory
// is found, no handler is set, or the handler throws. The allocation goes through the malloc
// above, so each attempt counts as one call.
void* new_or_throw(size_t size) {
  // malloc(0) may return null, which would look like a failure here, whereas operator new must
  // return a non-null pointer even for size zero.
  if (size == 0) size = 1;
  for (;;) {
    if (void* pointer = malloc(size)) return pointer;
    // Fetched anew on each turn, because a handler may install another one or remove itself.
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* aligned_new_or_throw(size_t size, std::align_val_t alignment) {
  if (size == 0) size = 1;
  for (;;) {
    // memalign returns memory that plain free accepts, so the aligned forms of delete can release
    // it the same way.
    if (void* pointer = memalign(static_cast<size_t>(alignment), size)) return pointer;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

// Turns any exception into null, including one thrown by the new-handler. One that escaped would
// end the process, since the nothrow forms are noexcept.
template <typename F>
void* nothrow(F allocate) noexcept {
  try {
    return allocate();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

ALLOC_GUARD_EXPORT void* operator new(size_t size) { return new_or_throw(size); }
ALLOC_GUARD_EXPORT void* operator new[](size_t size) { return new_or_throw(size); }
ALLOC_GUARD_EXPORT void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return nothrow([=] { return new_or_throw(size); });
}
ALLOC_GUARD_EXPORT void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return nothrow([=] { return new_or_throw(size); });
}
ALLOC_GUARD_EXPORT void* operator new(size_t size, std::align_val_t alignment) {
  return aligned_new_or_throw(size, alignment);
}
ALLOC_GUARD_EXPORT void* operator new[](size_t size, std::align_val_t alignment) {
  return aligned_new_or_throw(size, alignment);
}
ALLOC_GUARD_EXPORT void* operator new(size_t size, std::align_val_t alignment,
                                      const std::nothrow_t&) noexcept {
  return nothrow([=] { return aligned_new_or_throw(size, alignment); });
}
ALLOC_GUARD_EXPORT void* operator new[](size_t size, std::align_val_t alignment,
                                        const std::nothrow_t&) noexcept {
  return nothrow([=] { return aligned_new_or_throw(size, alignment); });
}

// All forms of delete end in the free above, which ignores null without counting it. The size and
// alignment arguments are not needed, as the allocator finds the block from its pointer.
ALLOC_GUARD_EXPORT void operator delete(void* pointer) noexcept { free(pointer); }
ALLOC_GUARD_EXPORT void operator delete[](void* pointer) noexcept { free(pointer); }
ALLOC_GUARD_EXPORT void operator delete(void* pointer, size_t) noexcept { free(pointer); }
ALLOC_GUARD_EXPORT void operator delete[](void* pointer, size_t) noexcept { free(pointer); }
ALLOC_GUARD_EXPORT void operator delete(void* pointer, const std::nothrow_t&) noexcept {
  free(pointer);
}
ALLOC_GUARD_EXPORT void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
  free(pointer);
}
ALLOC_GUARD_EXPORT void operator delete(void* pointer, std::align_val_t) noexcept {
  free(pointer);
}
ALLOC_GUARD_EXPORT void operator delete[](void* pointer, std::align_val_t) noexcept {
  free(pointer);
}
ALLOC_GUARD_EXPORT void operator delete(void* pointer, size_t, std::align_val_t) noexcept {
  free(pointer);
}
ALLOC_GUARD_EXPORT void operator delete[](void* pointer, size_t, std::align_val_t) noexcept {
  free(pointer);
}
ALLOC_GUARD_EXPORT void operator delete(void* pointer, std::align_val_t,
                                        const std::nothrow_t&) noexcept {
  free(pointer);
}
ALLOC_GUARD_EXPORT void operator delete[](void* pointer, std::align_val_t,
                                          const std::nothrow_t&) noexcept {
  free(pointer);
}

bool alloc_guard::uses_sanitizer_hooks() noexcept { return false; }

#endif
