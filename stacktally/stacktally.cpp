// The table, the recording operations and the library's load and unload hooks.
//
// This file is on the allocating side: recordings build frame arrays, the
// overflow block reserves frame storage, and the load-time set-up builds the
// unwinder. Nothing here may be called from a signal handler. The dumps, which
// must be, live in dump.cpp.
#include <stdlib.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include <async_safe/log.h>
#include <stacktally/stacktally.h>
#include <unwindstack/android_unwinder.h>

#include "table_walk.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define STACKTALLY_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define STACKTALLY_LEAK_CHECKED 1
#endif
#endif

namespace {

using Table = BtTableImpl<4096>;

constexpr char kTag[] = "stacktally";
constexpr size_t kMaxFrames = 64;

// The load-time order: ctor must have reserved the primary slots' storage and
// built the unwinder before the teardown is registered. Both initialisers carry
// an explicit priority, and the linker lays .init_array out by priority, so the
// order is fixed by the build, not by where the definitions stand in this file.
constexpr int kSetUpPriority = 101;
constexpr int kRegisterTeardownPriority = 102;

}  // namespace

// Constant-initialised: the slots and the null block pointer are in the
// library's zero-filled data as soon as it is mapped. What is left for run time
// is registering ~BtTableImpl as this library's exit-time destructor, which the
// compiler does in the initialiser of the priority given here.
constinit BtTableImpl<4096> stack_traces __attribute__((init_priority(kRegisterTeardownPriority)));

namespace {

// The process-wide unwinder. It lives in static storage and is never destroyed:
// the overflow slots, which are never torn down, keep frames that may refer to
// it, and a recording made from another library's exit-time destructor after
// this library's teardown must still find it.
unwindstack::AndroidLocalUnwinder& Unwinder() {
  alignas(unwindstack::AndroidLocalUnwinder) static unsigned char
      storage[sizeof(unwindstack::AndroidLocalUnwinder)];
  static unwindstack::AndroidLocalUnwinder* const unwinder = ::new (static_cast<void*>(storage))
      unwindstack::AndroidLocalUnwinder({"libstacktally.so", "libfieldprobe.so", "libart.so"});
  return *unwinder;
}

void destroy_block(BtOverflow* block) noexcept {
  std::destroy_n(block->entries(), block->count);
  munmap(block, Table::kOverflowBytes);
}

// Maps a block and prepares every slot of it: unlocked, empty, with room for
// kMaxFrames frames. When a reservation fails the block is destroyed and
// unmapped before the failure goes on, so a later lookup starts afresh.
BtOverflow* prepare_block() {
  void* memory = mmap(nullptr, Table::kOverflowBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    async_safe_fatal_no_abort("stacktally mmap failed");
    abort();
  }
  BtOverflow* block = ::new (memory) BtOverflow{Table::kOverflowCount};
  // Constructing a slot cannot fail; reserving can. All slots exist before the
  // first reservation, so a failure has exactly count slots to destroy.
  std::uninitialized_default_construct_n(block->entries(), block->count);
  try {
    for (uint32_t j = 0; j < block->count; ++j) block->entries()[j].frames.reserve(kMaxFrames);
  } catch (...) {
    destroy_block(block);
    throw;
  }
  return block;
}

// Out of line and cold: it runs once per process, and at() should stay a
// comparison and a load on its common paths.
[[gnu::noinline, gnu::cold]] BtOverflow* publish_block(std::atomic<BtOverflow*>& overflow) {
  BtOverflow* block = prepare_block();
  BtOverflow* published = nullptr;
  // Release publishes the prepared slots; on failure, acquire makes the
  // winner's prepared slots visible to this loser.
  if (overflow.compare_exchange_strong(published, block, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
#ifdef STACKTALLY_LEAK_CHECKED
    // Kept for the life of the process, but a leak checker does not look into
    // anonymous mappings: without this the stacks held here would read as
    // leaked at exit.
    __lsan_register_root_region(block, Table::kOverflowBytes);
#endif
    return block;
  }
  destroy_block(block);
  return published;
}

}  // namespace

template <uint32_t kPrimary>
BtEntry* BtTableImpl<kPrimary>::at(uint32_t index) {
  if (index < kPrimary) return &entries[index];
  BtOverflow* block = overflow.load(std::memory_order_acquire);
  if (block == nullptr) {
    if (index > kCreateBound) return nullptr;
    block = publish_block(overflow);
  }
  const uint32_t slot = index - kPrimary;
  return slot < block->count ? &block->entries()[slot] : nullptr;
}

// The members do the work: entries are destroyed last to first, and overflow,
// a plain atomic pointer, is not followed.
template <uint32_t kPrimary>
BtTableImpl<kPrimary>::~BtTableImpl() = default;

template BtEntry* BtTableImpl<4096>::at(uint32_t);
template BtTableImpl<4096>::~BtTableImpl();

void add_backtrace(int index) {
  if (index < 0) return;
  BtEntry* entry = stack_traces.at(static_cast<uint32_t>(index));
  if (entry == nullptr) return;
  std::lock_guard<std::mutex> lock(entry->mutex);
  // The old stack goes first, whatever the unwind gives.
  entry->frames.clear();
  // Declared inside the lock, so it is discarded before the slot is unlocked,
  // also when the unwinder throws.
  unwindstack::AndroidUnwinderData request(kMaxFrames);
  if (Unwinder().Unwind(request)) {
    // Takes the result array whole and frees the slot's old storage: no frame
    // is copied.
    entry->frames = std::move(request.frames);
  }
}

void remove_backtrace(int index) {
  if (index < 0) return;
  BtEntry* entry = stack_traces.at(static_cast<uint32_t>(index));
  if (entry == nullptr) return;
  std::lock_guard<std::mutex> lock(entry->mutex);
  entry->frames.clear();
}

void clear_backtraces() {
  stacktally::walk_table([](uint32_t, BtEntry& entry) {
    std::lock_guard<std::mutex> lock(entry.mutex);
    entry.frames.clear();
  });
}

namespace {

// Runs while the library is being loaded, before any caller can use the table,
// so the slots are touched without their locks. Failures are not caught: an
// allocation failure here fails the load-time initialiser.
[[gnu::constructor(kSetUpPriority)]] void ctor() {
  stacktally::walk_table([](uint32_t, BtEntry& entry) { entry.frames.reserve(kMaxFrames); });
  unwindstack::ErrorData error{};
  if (Unwinder().Initialize(error)) {
    async_safe_format_log(ANDROID_LOG_INFO, kTag, "stacktally initialized");
  }
}

// Nothing to do at unload: the registered teardown frees the primary slots, and
// the unwinder and the overflow block outlive the library by design. Without a
// priority it runs before the C runtime's finaliser, which is the one that runs
// this library's exit-time destructors, the teardown among them.
[[gnu::destructor]] void dtor() {}

}  // namespace
