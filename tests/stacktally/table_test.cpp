// The table of the built library: its index space, the publication of the
// overflow block, the walk, and the failed mapping.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <stacktally/stacktally.h>

#include "child.h"
#include "mmap_watch.h"
#include "slots.h"

namespace {

using slots::kCount;
using slots::kEnd;
using slots::kPrimary;
using slots::Table;

// Reads the pointer directly instead of through at(), so asking whether a block exists can't
// create one.
BtOverflow* published() { return stack_traces.overflow.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------
// Index space: what at() gives, and whether it maps, in both states.

enum class Gives { kPrimarySlot, kOverflowSlot, kNone };

struct LookupCase {
  const char* name;
  bool block_first;  // publish the block before the lookup under test
  uint32_t index;
  Gives gives;
  bool maps;  // the lookup itself maps the block
};

void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.name; }

// Without a block, 4096 to 8192 inclusive create it, while 8193 and up give null and map nothing.
// Once it is published, the limit moves up to kEnd - 1. The rows sit on both sides of each of
// these edges, in both states.
const LookupCase kLookups[] = {
    // No block yet.
    {"LastPrimary", false, kPrimary - 1, Gives::kPrimarySlot, false},
    {"FirstOverflowCreates", false, kPrimary, Gives::kOverflowSlot, true},
    {"MiddleOverflowCreates", false, 6000, Gives::kOverflowSlot, true},
    {"CreateBoundCreates", false, 2 * kPrimary, Gives::kOverflowSlot, true},
    {"PastCreateBoundMapsNothing", false, 2 * kPrimary + 1, Gives::kNone, false},
    {"LastBlockIndexMapsNothing", false, kEnd - 1, Gives::kNone, false},
    {"PastBlockMapsNothing", false, kEnd, Gives::kNone, false},
    {"HighestIndexMapsNothing", false, 4294967295u, Gives::kNone, false},
    // Block published.
    {"PublishedLastPrimary", true, kPrimary - 1, Gives::kPrimarySlot, false},
    {"PublishedFirstOverflow", true, kPrimary, Gives::kOverflowSlot, false},
    {"PublishedCreateBound", true, 2 * kPrimary, Gives::kOverflowSlot, false},
    {"PublishedPastCreateBound", true, 2 * kPrimary + 1, Gives::kOverflowSlot, false},
    {"PublishedLastBlockIndex", true, kEnd - 1, Gives::kOverflowSlot, false},
    {"PublishedPastBlock", true, kEnd, Gives::kNone, false},
    {"PublishedHighestIndex", true, 4294967295u, Gives::kNone, false},
};

class IndexSpace : public testing::TestWithParam<LookupCase> {};

// A prepared block: its count, every slot unlocked and empty with room for 64
// frames, and one read-write mapping of the computed size behind it.
void ExpectPreparedBlock(BtOverflow* block) {
  // ASSERT leaves this helper only. The caller carries on, so it must not rely on the block being
  // non-null just because this returned.
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u);
  EXPECT_EQ(block->count, kCount);
  EXPECT_TRUE(mmap_watch::mapped_read_write(reinterpret_cast<uintptr_t>(block),
                                            mmap_watch::kBlockBytes));
  // Equality with a one-element list also proves that no second block is still mapped.
  EXPECT_EQ(mmap_watch::live_addresses(),
            std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(block)});
  // Entries 0, 4096 and kCount - 1 stand for indices 4096, 8192 and kEnd - 1: the first slot, the
  // last one that may create the block, and the last slot of all.
  for (uint32_t j : {0u, kPrimary, kCount - 1}) {
    BtEntry& entry = block->entries()[j];
    EXPECT_TRUE(entry.frames.empty()) << "slot " << j;
    EXPECT_GE(entry.frames.capacity(), 64u) << "slot " << j;
    // try_lock makes a slot that was left locked fail the test, where lock would hang it. The
    // unlock keeps the slot usable for the lookups that follow.
    ASSERT_TRUE(entry.mutex.try_lock()) << "slot " << j;
    entry.mutex.unlock();
  }
}

TEST_P(IndexSpace, GivesTheSlotAndMapsOnlyWhenItMust) {
  const LookupCase c = GetParam();
  child::run([&] {
    if (c.block_first) {
      ASSERT_NE(stack_traces.at(kPrimary), nullptr);
    }
    // The setup above may already have mapped the block, so the lookup is judged by the difference
    // and not by the total.
    const uint32_t maps_before = mmap_watch::maps();

    BtEntry* entry = stack_traces.at(c.index);

    EXPECT_EQ(mmap_watch::maps() - maps_before, c.maps ? 1u : 0u);
    BtOverflow* block = published();
    switch (c.gives) {
      case Gives::kPrimarySlot:
        EXPECT_EQ(entry, &stack_traces.entries[c.index]);
        break;
      case Gives::kOverflowSlot:
        ASSERT_NE(block, nullptr);
        // The block's entries start at index 4096, so index 6000 is entry 1904.
        EXPECT_EQ(entry, block->entries() + (c.index - kPrimary));
        break;
      case Gives::kNone:
        EXPECT_EQ(entry, nullptr);
        break;
    }
    if (!c.block_first && !c.maps) {
      EXPECT_EQ(block, nullptr);
      EXPECT_EQ(mmap_watch::mapped_addresses().size(), 0u);
    }
    if (block != nullptr) {
      ExpectPreparedBlock(block);
      // Later lookups, of any index, use the block they find.
      EXPECT_EQ(stack_traces.at(c.index), entry);
      EXPECT_EQ(stack_traces.at(kPrimary + 1), block->entries() + 1);
      EXPECT_EQ(stack_traces.at(2 * kPrimary), block->entries() + kPrimary);
      // The total is one in both states: the mapping came either from the setup or from the lookup
      // under test, and the repeated lookups added none.
      EXPECT_EQ(mmap_watch::maps(), 1u);
      EXPECT_EQ(published(), block);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Lookups, IndexSpace, testing::ValuesIn(kLookups),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Publication race: first lookups on many threads at once.

// In the gathered rounds every thread maps a block of its own before any of
// them may publish, so all but one must lose; the free rounds race as the
// scheduler lets them.
void RaceOnce(bool gathered, uint32_t threads) {
  // Index 5000 is entry 904 of the block, inside the range that may create it.
  constexpr uint32_t kIndex = 5000;
  // Must be set before the threads start, or an early mapping could return without waiting for the
  // others.
  if (gathered) mmap_watch::gather_block_maps(threads);
  std::atomic<uint32_t> ready{0};
  std::atomic<bool> go{false};
  // Sized before the threads start, so each racer writes its own element and the vector never
  // reallocates under them. The results are read after the joins.
  std::vector<BtEntry*> got(threads, nullptr);
  std::vector<std::thread> racers;
  for (uint32_t t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it while the racers run.
    racers.emplace_back([&, t] {
      ready.fetch_add(1);
      // Spins without yielding, so that the racers leave the gate as close together as possible.
      // The main thread opens it once all of them have reported ready.
      while (!go.load(std::memory_order_acquire)) {
      }
      got[t] = stack_traces.at(kIndex);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  go.store(true, std::memory_order_release);
  for (auto& racer : racers) racer.join();

  BtOverflow* block = published();
  ASSERT_NE(block, nullptr);
  for (uint32_t t = 0; t < threads; ++t) {
    EXPECT_EQ(got[t], block->entries() + (kIndex - kPrimary)) << "thread " << t;
  }
  if (gathered) {
    EXPECT_TRUE(mmap_watch::gathered());
    // With 8 threads, 8 blocks are mapped and 7 must be unmapped. In a free round a thread may
    // find the block already published, so the number of mappings is not fixed and only the
    // difference below is checked.
    EXPECT_EQ(mmap_watch::maps(), threads);
  }
  EXPECT_EQ(mmap_watch::maps() - mmap_watch::unmaps(), 1u);
  ExpectPreparedBlock(block);
  for (uintptr_t address : mmap_watch::mapped_addresses()) {
    if (address == reinterpret_cast<uintptr_t>(block)) continue;
    EXPECT_FALSE(mmap_watch::mapped_at_all(address, mmap_watch::kBlockBytes))
        << "a losing block is still mapped at " << std::hex << address;
  }
}

TEST(Publication, RacingFirstLookupsShareOneBlockAndLosersUnmapTheirs) {
  const uint32_t rounds = child::kSlowTarget ? 6 : 20;
  const uint32_t threads = child::kSlowTarget ? 4 : 8;
  for (uint32_t round = 0; round < rounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round needs a process without a block, since a published one would end the race before
    // it began. Even rounds are gathered and odd ones free, which gives 10 of each for 20 rounds.
    child::run([&] { RaceOnce(round % 2 == 0, threads); });
  }
}

// ---------------------------------------------------------------------------
// The walk, seen through clear_backtraces.

TEST(Walk, CoversThePrimarySlotsAloneBeforeTheBlockExists) {
  child::run([] {
    add_backtrace(0);
    add_backtrace(kPrimary - 1);
    ASSERT_GT(slots::frame_count(0), 0u);
    ASSERT_GT(slots::frame_count(kPrimary - 1), 0u);

    clear_backtraces();

    EXPECT_EQ(slots::frame_count(0), 0u);
    EXPECT_EQ(slots::frame_count(kPrimary - 1), 0u);
    // Clearing must not create the block merely to find it empty.
    EXPECT_EQ(published(), nullptr);
    EXPECT_EQ(mmap_watch::maps(), 0u);
  });
}

TEST(Walk, CoversTheBlockBelowTheCreateBoundOnlyOncePublished) {
  child::run([] {
    // The order matters: kEnd - 1 gets a slot only because an earlier index, 4096, has already
    // published the block. The indices sit at the edges of the primary slots (4095 and 4096), of
    // the walk (8191 and 8192) and of the block.
    const uint32_t indices[] = {0, kPrimary - 1, kPrimary, 2 * kPrimary - 1, 2 * kPrimary,
                                kEnd - 1};
    for (uint32_t index : indices) add_backtrace(static_cast<int>(index));
    for (uint32_t index : indices) ASSERT_GT(slots::frame_count(index), 0u) << index;

    clear_backtraces();

    for (uint32_t index : {0u, kPrimary - 1, kPrimary, 2 * kPrimary - 1}) {
      EXPECT_EQ(slots::frame_count(index), 0u) << index;
    }
    // Beyond the walk: only remove_backtrace reaches them.
    EXPECT_GT(slots::frame_count(2 * kPrimary), 0u);
    EXPECT_GT(slots::frame_count(kEnd - 1), 0u);
    remove_backtrace(static_cast<int>(2 * kPrimary));
    remove_backtrace(static_cast<int>(kEnd - 1));
    EXPECT_EQ(slots::frame_count(2 * kPrimary), 0u);
    EXPECT_EQ(slots::frame_count(kEnd - 1), 0u);
  });
}

TEST(Walk, GoesOnIntoABlockPublishedWhileItRuns) {
  child::run([] {
    // The walk goes upwards, so it empties slot 50 before it reaches slot 100. 5000 lies in the
    // block and below the walk's upper bound of 8192.
    constexpr uint32_t kHeld = 100, kPassed = 50, kInBlock = 5000;
    add_backtrace(kPassed);
    ASSERT_GT(slots::frame_count(kPassed), 0u);
    ASSERT_EQ(published(), nullptr);

    // The clearing walk stops at the held slot, so it is surely under way, and
    // still among the primary slots, when the block is published.
    BtEntry& held = stack_traces.entries[kHeld];
    // Must be locked before the clearing thread starts, or the walk could pass slot 100 and finish
    // before the block is published.
    held.mutex.lock();
    std::thread clearing(clear_backtraces);
    while (slots::frame_count(kPassed) != 0) std::this_thread::yield();
    add_backtrace(kInBlock);
    ASSERT_NE(published(), nullptr);
    ASSERT_GT(slots::frame_count(kInBlock), 0u);
    // Released only after the block holds a stack, so the walk still has the rest of the primary
    // slots ahead of it when the block appears.
    held.mutex.unlock();
    clearing.join();

    // Holds only if the walk looks at its limit again as it goes. A limit read once at the start
    // would be 4096 and would leave this stack in place.
    EXPECT_EQ(slots::frame_count(kInBlock), 0u);
  });
}

// ---------------------------------------------------------------------------
// A failed mapping ends the process with the fatal report.

enum class MapFailure { kInjected, kAddressSpaceLimit };

// The test names are built from this text through PrintToString, so it must keep to characters
// that gtest accepts in a name.
void PrintTo(MapFailure failure, std::ostream* out) {
  *out << (failure == MapFailure::kInjected ? "Injected" : "AddressSpaceLimit");
}

class FailedMapping : public testing::TestWithParam<MapFailure> {};

// Leaves just enough address space for what the process already maps.
void LimitAddressSpace() {
  // The first number in statm is the total size of the process's address space, in pages.
  FILE* statm = fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  // Exit codes 2 and 3 mark a failed setup. Neither is a death by SIGABRT, so the test fails
  // instead of passing for the wrong reason.
  if (statm == nullptr || fscanf(statm, "%lu", &pages) != 1) _exit(2);
  fclose(statm);
  // For example, 10000 pages of 4096 bytes give 40960000 + 65536 = 41025536 bytes. The spare 64
  // KiB leaves room for small needs, yet is too little for a block of more than 4096 entries.
  const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + 64 * 1024;
  const rlimit rl{limit, limit};
  if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
}

TEST_P(FailedMapping, ReportsAndAborts) {
  if (GetParam() == MapFailure::kAddressSpaceLimit && child::kSlowTarget) {
    GTEST_SKIP() << "qemu-user ignores RLIMIT_AS and the sanitizers need their reserved "
                    "address space; the injected failure covers this build";
  }
  // The fast style forks without starting the test binary again, so the child carries on from the
  // state the process has here.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        if (GetParam() == MapFailure::kInjected) {
          // Called inside the death test's statement, so it takes effect in the child and later
          // tests can still map blocks. The removal at index 4096 then triggers the mapping, and
          // _exit(0) is reached only if that did not end the process.
          mmap_watch::fail_block_maps();
        } else {
          LimitAddressSpace();
        }
        remove_backtrace(static_cast<int>(kPrimary));
        _exit(0);
      },
      testing::KilledBySignal(SIGABRT), "stacktally mmap failed");
}

INSTANTIATE_TEST_SUITE_P(Causes, FailedMapping,
                         testing::Values(MapFailure::kInjected, MapFailure::kAddressSpaceLimit),
                         [](const auto& info) { return testing::PrintToString(info.param); });

}  // namespace
