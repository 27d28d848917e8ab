// The table, the recording operations and the library's load and unload hooks.
//
// This file is on the allocating side: recordings build frame arrays, the
// overflow block reserves frame storage, and the load-time set-up builds the
// unwinder. Nothing here may be called from a signal handler. The dumps, which
// must be, live in dump.cpp.
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

#include <async_safe/log.h>
#include <stacktally/stacktally.h>
#include <unwindstack/android_unwinder.h>

#include "slot_use.h"
#include "slot_words.h"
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

using stacktally::Frames;
using stacktally::SlotUse;

namespace {

using Table = BtTableImpl<4096>;

constexpr char kTag[] = "stacktally";
constexpr size_t kMaxFrames = 64;

// The load-time order: ctor first, then the registration of the teardown.
// Exit-time destructors run in the reverse order of their registration, so the
// teardown, registered last, runs before the destructor of anything that the
// set-up's calls registered (statics of the unwinder or of the C++ runtime):
// the frames it destroys never outlive what they may refer to. Both
// initialisers carry an explicit priority and the linker lays .init_array out
// by priority, so the order is fixed by the build, not by where the
// definitions stand in this file.
constexpr int kSetUpPriority = 101;
constexpr int kRegisterTeardownPriority = 102;

}  // namespace

// Constant-initialised: the slots and the null block pointer are in the
// library's zero-filled data as soon as it is mapped. What is left for run time
// is registering ~BtTableImpl as this library's exit-time destructor, which the
// compiler does in the initialiser of the priority given here.
constinit BtTableImpl<4096> stack_traces __attribute__((init_priority(kRegisterTeardownPriority)));

// Empty until the set-up maps the reservation; constant-initialised, so any
// vector freed before that, in any object, reads an empty range.
constinit unwindstack::FrameReservation unwindstack::frame_reservation{};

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

static_assert(std::is_trivially_destructible_v<unwindstack::FrameData>,
              "a slot's frames can be forgotten without destroying them");

// The array is left empty and without storage, and its old storage is not
// given back (in a forked child it may belong to a thread that no longer
// exists; at exit no one will use it again). The old object is not destroyed:
// its destructor would free that storage.
void forget_storage(Frames& frames) noexcept {
#ifdef STACKTALLY_LEAK_CHECKED
  if (frames.data() != nullptr && !unwindstack::in_frame_reservation(frames.data()))
    __lsan_ignore_object(frames.data());
#endif
  ::new (static_cast<void*>(&frames)) Frames();
}

// Posted by the C library at exit, for the teardown of a forked child to see.
// A child shares its parent's pages until it writes to them, and giving 4096
// arrays back to the allocator writes into every page they lie in: at the
// child's exit that copied every page of the reservation (some 1600 page
// faults and 7 ms per child), to free memory that the process is about to
// lose anyway. So a child that exits leaves its slots' storage as it is. The
// parent, and a child that unloads the library with dlclose, give everything
// back as before.
//
// Exit-time handlers run newest first, and the teardown runs either at its
// own turn (a library opened by dlopen) or inside the loader's finaliser,
// which the C runtime registers just before main. The mark is registered at
// the first fork, when main is running, so it runs before both. Its owner is
// the mark itself, which no library is, so dlclose does not run it (and a
// handler without an owner would be run without its argument under
// ThreadSanitizer); the handler and its argument are the C library's and the
// heap's, so that one left behind by an unloaded copy of this library is still
// harmless at exit.
sem_t* exit_mark = nullptr;
// A child is told by its process id, so that forking writes nothing here.
pid_t load_pid = 0;
std::atomic<bool> exit_mark_registered{false};

extern "C" int __cxa_atexit(void (*)(void*), void*, void*);

void make_exit_mark() noexcept {
  auto* mark = static_cast<sem_t*>(malloc(sizeof(sem_t)));
  if (mark == nullptr || sem_init(mark, 0, 0) != 0) {
    free(mark);
    return;
  }
#ifdef STACKTALLY_LEAK_CHECKED
  __lsan_ignore_object(mark);
#endif
  exit_mark = mark;
}

void register_exit_mark() noexcept {
  if (exit_mark == nullptr || exit_mark_registered.load(std::memory_order_relaxed) ||
      exit_mark_registered.exchange(true, std::memory_order_relaxed))
    return;
  auto post = reinterpret_cast<void (*)(void*)>(reinterpret_cast<void (*)()>(&sem_post));
  __cxa_atexit(post, exit_mark, exit_mark);
}

bool forked_child_exiting() noexcept {
  int posted = 0;
  return getpid() != load_pid && exit_mark != nullptr && sem_getvalue(exit_mark, &posted) == 0 &&
         posted > 0;
}

// The frames storage of the primary slots, kMaxFrames frames each: one
// anonymous mapping that nothing writes to until a slot's frames do, so it
// costs no page at load and no page-table copy at fork. The slots' allocator
// knows its range and never frees into it (see frame_reservation.h).
constexpr size_t kReservedFrames = size_t{stacktally::kPrimarySlots} * kMaxFrames;
constexpr size_t kReservationBytes =
    (kReservedFrames * sizeof(unwindstack::FrameData) + Table::kPageSize - 1) / Table::kPageSize *
    Table::kPageSize;
unwindstack::FrameData* reservation = nullptr;

void reserve_primary_frames() {
  void* memory = mmap(nullptr, kReservationBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  reservation = static_cast<unwindstack::FrameData*>(memory);
  const auto begin = reinterpret_cast<uintptr_t>(memory);
  // The range is known before any slot holds an array of it.
  unwindstack::frame_reservation.begin.store(begin, std::memory_order_relaxed);
  unwindstack::frame_reservation.end.store(begin + kReservationBytes, std::memory_order_relaxed);
#ifdef STACKTALLY_LEAK_CHECKED
  // A caller may write frames into a reserved array, and a leak checker does
  // not look into anonymous mappings by itself.
  __lsan_register_root_region(memory, kReservationBytes);
#endif
  for (uint32_t j = 0; j < stacktally::kPrimarySlots; ++j)
    stacktally::adopt_storage(stack_traces.entries[j].frames, reservation + j * kMaxFrames,
                              kMaxFrames);
}

// After the teardown no slot holds an array of the reservation any more.
void release_primary_frames() noexcept {
  if (reservation == nullptr) return;
#ifdef STACKTALLY_LEAK_CHECKED
  __lsan_unregister_root_region(reservation, kReservationBytes);
#endif
  unwindstack::frame_reservation.end.store(0, std::memory_order_relaxed);
  unwindstack::frame_reservation.begin.store(0, std::memory_order_relaxed);
  munmap(reservation, kReservationBytes);
  reservation = nullptr;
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

// The members do the rest: entries are destroyed last to first, each freeing
// the storage that its allocator made, and overflow, a plain atomic pointer,
// is not followed. A slot whose storage is reserved, or that has none, holds
// nothing to free: a look at it writes nothing, so a forked child's exit
// touches only the slots that hold storage of the heap, and leaves even that
// to the end of the process (see exit_mark).
template <uint32_t kPrimary>
BtTableImpl<kPrimary>::~BtTableImpl() {
  const bool child = forked_child_exiting();
  for (BtEntry& entry : entries) {
    const bool reserved = unwindstack::frame_reservation.holds(entry.frames.data());
    if (entry.frames.capacity() == 0 || (child && reserved)) continue;
    // In the parent the reserved arrays are dropped so that the mapping can go;
    // the pages of the slots are its own already.
    if (child || reserved) forget_storage(entry.frames);
  }
  if (!child) release_primary_frames();
}

template BtEntry* BtTableImpl<4096>::at(uint32_t);
template BtTableImpl<4096>::~BtTableImpl();

void add_backtrace(int index) {
  if (index < 0) return;
  BtEntry* entry = stack_traces.at(static_cast<uint32_t>(index));
  if (entry == nullptr) return;
  SlotUse use(static_cast<uint32_t>(index));
  std::lock_guard<std::mutex> lock(entry->mutex);
  use.held();
  // The old stack goes first, whatever the unwind gives.
  entry->frames.clear();
  // Declared inside the lock, so it is discarded before the slot is unlocked,
  // also when the unwinder throws.
  unwindstack::AndroidUnwinderData request(kMaxFrames);
  // An array that an earlier recording left in the slot is lent to the walk
  // and given back whatever it does: a slot recorded again (a number made,
  // closed and made again, the closer's walk through it) then costs no
  // allocation and no free when the new stack fits. A reserved array is never
  // lent: its pages stay untouched until a caller writes frames into it.
  Frames* const lender =
      entry->frames.capacity() != 0 && !unwindstack::in_frame_reservation(entry->frames.data())
          ? &entry->frames
          : nullptr;
  if (lender != nullptr) request.frames = std::move(*lender);
  struct GiveBack {
    Frames* to;  // the slot, once the walk's array goes back to it
    Frames& from;
    bool whole = false;
    ~GiveBack() {
      if (to == nullptr) return;
      if (!whole) from.clear();  // a walk that failed or threw leaves the slot empty
      *to = std::move(from);
    }
  } give_back{lender, request.frames};
  if (Unwinder().Unwind(request)) {
    // The slot takes the result array whole (its own, when it was lent; else
    // its old storage is freed): no frame is copied.
    give_back.to = &entry->frames;
    give_back.whole = true;
  }
}

void remove_backtrace(int index) {
  if (index < 0) return;
  BtEntry* entry = stack_traces.at(static_cast<uint32_t>(index));
  if (entry == nullptr) return;
  // A slot that holds nothing and that no one holds has nothing to forget: a
  // caller that emptied it itself (the probe's close takes the closer's stack
  // through the slot and clears it) pays no lock round trip for the removal
  // that follows. A recording that starts after the look is simply later
  // than this removal, as it would be had the lock been taken first.
  if (!stacktally::slot_may_hold_frames(*entry)) return;
  SlotUse use(static_cast<uint32_t>(index));
  std::lock_guard<std::mutex> lock(entry->mutex);
  use.held();
  entry->frames.clear();
}

void clear_backtraces() {
  stacktally::walk_table([](uint32_t index, BtEntry& entry) {
    if (!stacktally::slot_may_hold_frames(entry)) return;
    SlotUse use(index);
    std::lock_guard<std::mutex> lock(entry.mutex);
    use.held();
    entry.frames.clear();
  });
}

namespace stacktally {
namespace {

BtEntry* slot_in_child(uint32_t index) noexcept {
  if (index < kPrimarySlots) return &stack_traces.entries[index];
  BtOverflow* block = stack_traces.overflow.load(std::memory_order_acquire);
  if (block == nullptr || index - kPrimarySlots >= block->count) return nullptr;
  return &block->entries()[index - kPrimarySlots];
}

// The slot's lock was taken by a thread that the child does not have, or is
// about to be: it is unlocked afresh, and its frames, which that thread may
// have been replacing, are let go of (the child has no owner to give them back
// to) and the slot is empty.
void mend_slot(BtEntry& entry) noexcept {
  ::new (static_cast<void*>(&entry.mutex)) std::mutex();
  forget_storage(entry.frames);
}

// Runs in the child, which has one thread, the one that called fork; it reads
// the small count array and touches only the slots that were in use.
void mend_slots_in_child() noexcept {
  uint32_t dump_slot = 0;
  mend_dump_in_child(pthread_self(), &dump_slot);
  const uint32_t own = own_slot;
  for (uint32_t c = 0; c < kLineStride * kCountsPerLine; ++c) {
    if (slot_users[c].load(std::memory_order_relaxed) == 0) continue;
    const uint32_t index = c % kLineStride * kCountsPerLine + c / kLineStride;
    BtEntry* entry = index < kSlotCount ? slot_in_child(index) : nullptr;
    uint16_t left = 0;
    if (own == ((index + 1) | kHolding) || dump_slot == index + 1) {
      // The interrupted call in this very thread goes on and lets go itself.
      left = 1;
    } else {
      if (entry != nullptr) mend_slot(*entry);
      if (own == index + 1) left = 1;  // waiting for it; it will count itself out
    }
    slot_users[c].store(left, std::memory_order_relaxed);
  }
}

}  // namespace

void before_fork() noexcept { register_exit_mark(); }

void register_fork_handlers() {
  // Every page of the counts is made present now: a page that the parent never
  // wrote would cost each child a page fault when its handler reads it.
  constexpr size_t kPerPage = 4096 / sizeof(slot_users[0]);
  for (size_t c = 0; c < kLineStride * kCountsPerLine; c += kPerPage)
    slot_users[c].fetch_add(0, std::memory_order_relaxed);
  slot_users[kLineStride * kCountsPerLine - 1].fetch_add(0, std::memory_order_relaxed);
  pthread_atfork(before_fork, nullptr, mend_slots_in_child);
}

}  // namespace stacktally

namespace {

// Runs while the library is being loaded, before any caller can use the table,
// so the slots are touched without their locks. Failures are not caught: an
// allocation failure here fails the load-time initialiser.
[[gnu::constructor(kSetUpPriority)]] void ctor() {
  reserve_primary_frames();
  load_pid = getpid();
  make_exit_mark();
  stacktally::register_fork_handlers();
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
