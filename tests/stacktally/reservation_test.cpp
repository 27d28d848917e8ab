// The primary slots' reserved frames: one mapping that nothing touches until a
// slot's frames are written, arrays that no operator delete ever sees, storage
// that a caller puts into a slot freed by the allocator that made it, and a
// forked child whose exit and dump write only what the child holds.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <stacktally/stacktally.h>

#include "child.h"

namespace {

using unwindstack::FrameData;
using unwindstack::frame_reservation;

std::atomic<int> reserved_deletes{0};
std::atomic<const void*> watched{nullptr};
std::atomic<int> watched_deletes{0};

// A reserved array handed to free() would abort the process; counted and kept
// from it instead, so that the case fails with its name.
bool note_delete(void* memory) noexcept {
  // Counted once: once freed, the address may be handed out again to anything.
  const void* expected = memory;
  if (memory != nullptr && watched.compare_exchange_strong(expected, nullptr)) ++watched_deletes;
  if (!unwindstack::in_frame_reservation(memory)) return true;
  ++reserved_deletes;
  return false;
}

}  // namespace

// The program's own operator new, as a program that replaces it has: the
// library's frames and the test's go through it alike.
__attribute__((visibility("default"), noinline)) void* operator new(size_t size) {
  if (void* memory = malloc(size != 0 ? size : 1)) return memory;
  throw std::bad_alloc();
}
__attribute__((visibility("default"), noinline)) void operator delete(void* memory) noexcept {
  if (note_delete(memory)) free(memory);
}
__attribute__((visibility("default"), noinline)) void operator delete(void* memory, size_t) noexcept {
  if (note_delete(memory)) free(memory);
}

namespace {

constexpr size_t kFrames = 64;
constexpr uint32_t kPrimary = 4096;

FrameData* reserved_array(uint32_t index) {
  return reinterpret_cast<FrameData*>(frame_reservation.begin.load()) + index * kFrames;
}

size_t resident_pages() {
  const uintptr_t begin = frame_reservation.begin.load();
  const size_t bytes = frame_reservation.end.load() - begin;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages(bytes / page);
  EXPECT_EQ(mincore(reinterpret_cast<void*>(begin), bytes, pages.data()), 0);
  size_t resident = 0;
  for (unsigned char p : pages) resident += p & 1;
  return resident;
}

std::vector<FrameData> frames_of(size_t count) {
  std::vector<FrameData> frames(count);
  for (size_t j = 0; j < count; ++j) frames[j].function_offset = j + 1;
  return frames;
}

// The first case of the binary: the table is as the load left it.
TEST(Reservation, EverySlotHasItsArrayAndNoPageIsTouchedUntilItsFramesAre) {
  ASSERT_GE(frame_reservation.end.load() - frame_reservation.begin.load(),
            kPrimary * kFrames * sizeof(FrameData));
  for (uint32_t index = 0; index < kPrimary; ++index) {
    const auto& frames = stack_traces.entries[index].frames;
    ASSERT_EQ(frames.data(), reserved_array(index)) << "slot " << index;
    ASSERT_EQ(frames.capacity(), kFrames) << "slot " << index;
    ASSERT_TRUE(frames.empty()) << "slot " << index;
  }
  EXPECT_EQ(resident_pages(), 0u);

  // A recording takes the unwinder's array and drops the reserved one unread.
  add_backtrace(3);
  EXPECT_FALSE(unwindstack::in_frame_reservation(stack_traces.entries[3].frames.data()));
  EXPECT_EQ(resident_pages(), 0u);

  // Frames written into a reserved array make its page, and only it, resident.
  {
    BtEntry& entry = stack_traces.entries[2000];
    std::lock_guard<std::mutex> lock(entry.mutex);
    entry.frames.push_back(FrameData{});
  }
  EXPECT_EQ(resident_pages(), 1u);
  unsigned char present = 0;
  const uintptr_t page = reinterpret_cast<uintptr_t>(reserved_array(2000)) /
                         sysconf(_SC_PAGESIZE) * sysconf(_SC_PAGESIZE);
  ASSERT_EQ(mincore(reinterpret_cast<void*>(page), 1, &present), 0);
  EXPECT_EQ(present & 1, 1);
  EXPECT_EQ(reserved_deletes.load(), 0);
}

// Whatever a caller's code does to a slot's reserved array through the table,
// the array never reaches operator delete.
struct LetGoCase {
  const char* name;
  uint32_t slot;  // one of its own, so that the cases can share a process
  void (*let_go)(std::vector<FrameData>& slot);
};

void PrintTo(const LetGoCase& c, std::ostream* out) { *out << c.name; }

const LetGoCase kLetGoCases[] = {
    {"MoveAssigned", 41, [](std::vector<FrameData>& slot) { slot = frames_of(2); }},
    {"CopyAssignedPastItsCapacity", 42, [](std::vector<FrameData>& slot) {
       const std::vector<FrameData> many = frames_of(kFrames + 1);
       slot = many;
     }},
    {"GrownByPushBack", 43, [](std::vector<FrameData>& slot) {
       for (size_t j = 0; j <= kFrames; ++j) slot.push_back(FrameData{});
     }},
    {"SwappedOutAndDestroyed", 44, [](std::vector<FrameData>& slot) {
       std::vector<FrameData> mine = frames_of(1);
       slot.swap(mine);
     }},
    {"ShrunkToFit", 45, [](std::vector<FrameData>& slot) { slot.shrink_to_fit(); }},
};

class ReservedArrayLetGo : public testing::TestWithParam<LetGoCase> {};

TEST_P(ReservedArrayLetGo, NeverReachesOperatorDelete) {
  const uint32_t index = GetParam().slot;
  BtEntry& entry = stack_traces.entries[index];
  ASSERT_EQ(entry.frames.data(), reserved_array(index));
  {
    std::lock_guard<std::mutex> lock(entry.mutex);
    GetParam().let_go(entry.frames);
  }
  EXPECT_EQ(reserved_deletes.load(), 0);
  EXPECT_FALSE(unwindstack::in_frame_reservation(entry.frames.data()));
  // And the slot goes on as any other.
  add_backtrace(static_cast<int>(index));
  remove_backtrace(static_cast<int>(index));
  EXPECT_EQ(reserved_deletes.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Reservation, ReservedArrayLetGo, testing::ValuesIn(kLetGoCases),
                         [](const testing::TestParamInfo<LetGoCase>& info) {
                           return std::string(info.param.name);
                         });

// An array that a caller moved into a slot is the heap's: a recording whose
// stack does not fit in it (one frame) replaces it and gives it back to
// operator delete.
TEST(Reservation, StorageACallerPutInIsFreedByItsOwnAllocator) {
  std::vector<FrameData> mine = frames_of(1);
  const FrameData* const array = mine.data();
  watched.store(array);
  BtEntry& entry = stack_traces.entries[77];
  {
    std::lock_guard<std::mutex> lock(entry.mutex);
    entry.frames = std::move(mine);
  }
  remove_backtrace(77);
  EXPECT_EQ(entry.frames.data(), array) << "emptying keeps the storage";
  EXPECT_EQ(watched_deletes.load(), 0);
  add_backtrace(77);
  ASSERT_GT(entry.frames.size(), 1u);
  EXPECT_EQ(watched_deletes.load(), 1);
  EXPECT_EQ(reserved_deletes.load(), 0);
  remove_backtrace(77);
}

// A forked child whose parent holds a few stacks: what its exit (the table's
// teardown among the exit-time handlers) and a dump cost above a plain _exit,
// in page faults, the pages of the parent it writes. The C runtime's exit and
// the dump's own memory and stack take some 20-30 of them; writing every
// slot, or try-locking every slot, adds the table's 64 pages and more.
TEST(Reservation, AForkedChildsExitAndDumpWriteOnlyWhatItHolds) {
#if defined(STACKTALLY_EMULATED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the counts would be the emulator's or the sanitizer runtime's";
#endif
  FILE* out = popen(CHILD_FAULTS_PATH, "r");
  ASSERT_NE(out, nullptr);
  long plain = -1, exited = -1, dumped = -1;
  const int got = fscanf(out, "%ld %ld %ld", &plain, &exited, &dumped);
  const int status = pclose(out);
  ASSERT_EQ(got, 3);
  ASSERT_EQ(status, 0);
  fprintf(stderr, "child page faults: %ld plain _exit, %ld exit, %ld dump\n", plain, exited, dumped);
  EXPECT_LE(exited - plain, 40) << "the exit wrote pages the child did not use";
  EXPECT_LE(dumped - plain, 40) << "the dump wrote pages of slots that hold nothing";
}

}  // namespace
