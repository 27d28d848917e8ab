// The recording operations of the built library: what a slot holds after
// add_backtrace and remove_backtrace, and what they leave alone.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <logdw.h>
#include <stacktally/stacktally.h>

#include "child.h"
#include "code_paths.h"
#include "mmap_watch.h"
#include "slots.h"

namespace {

using slots::kEnd;
using slots::kPrimary;

// Matches by substring, so a name that carries more than the plain function name still counts.
// frame_names returns copies, so the slot's mutex is free again before the search starts. An empty
// slot gives false.
bool HoldsFrameNamed(uint32_t index, const std::string& part) {
  for (const std::string& name : slots::frame_names(index)) {
    if (name.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(Recording, ASecondRecordingLeavesOnlyTheSecondStack) {
  code_paths::record_via_alpha(7);
  // Without this check, the later proof that record_via_alpha is gone would also pass if the first
  // recording had stored nothing.
  ASSERT_TRUE(HoldsFrameNamed(7, "record_via_alpha")) << testing::PrintToString(slots::frame_names(7));

  code_paths::record_via_beta(7);

  EXPECT_TRUE(HoldsFrameNamed(7, "record_via_beta")) << testing::PrintToString(slots::frame_names(7));
  EXPECT_FALSE(HoldsFrameNamed(7, "record_via_alpha"));
  // The library's own frames are left out: the stack starts at its caller.
  EXPECT_NE(slots::top_frame(7).find("record_via_beta"), std::string::npos);
  EXPECT_LE(slots::frame_count(7), 64u);
  remove_backtrace(7);
}

TEST(Recording, TheFrameLimitIs64) {
  // A depth of 100 is above the limit of 64, so a count of exactly 64 shows that the stack was cut
  // and not merely short.
  code_paths::record_at_depth(8, 100);
  EXPECT_EQ(slots::frame_count(8), 64u);
  EXPECT_TRUE(HoldsFrameNamed(8, "record_at_depth"));
  remove_backtrace(8);
}

TEST(Recording, RemovingEmptiesTheSlotAndKeepsItsStorage) {
  add_backtrace(11);
  BtEntry& entry = stack_traces.entries[11];
  // The buffer address and the capacity are taken while the slot is full. If both are the same
  // after the removal, the frames were cleared in place and the buffer was neither freed nor
  // replaced.
  const auto* storage = entry.frames.data();
  const size_t capacity = entry.frames.capacity();
  ASSERT_GT(slots::frame_count(11), 0u);

  remove_backtrace(11);

  EXPECT_EQ(slots::frame_count(11), 0u);
  EXPECT_EQ(entry.frames.data(), storage);
  EXPECT_EQ(entry.frames.capacity(), capacity);
}

// ---------------------------------------------------------------------------
// Indices that must change nothing: no slot, no mapping, no log record.

struct Snapshot {
  std::vector<size_t> frames;  // every walked slot, then the probes
  // Compared by address, so a newly published block makes two snapshots differ.
  BtOverflow* block;
  // Shows a block that was mapped and unmapped again, which the pointer alone would hide.
  uint32_t maps;
  bool operator==(const Snapshot&) const = default;
};

// The block pointer and the map count are read before any slot, because frame_count goes through
// at(), which may itself publish the block. Each probe must have a slot, since frame_count uses
// the entry without a null check. Two snapshots compare equal only when taken with the same probes
// in the same order.
Snapshot Take(const std::vector<uint32_t>& probes) {
  Snapshot snapshot{{}, stack_traces.overflow.load(), mmap_watch::maps()};
  const uint32_t limit = stack_traces.walk_limit();
  for (uint32_t index = 0; index < limit; ++index) {
    snapshot.frames.push_back(slots::frame_count(index));
  }
  for (uint32_t index : probes) snapshot.frames.push_back(slots::frame_count(index));
  return snapshot;
}

struct IgnoredCase {
  const char* name;
  int index;
  // Selects whether the block is published before the index is tried.
  bool block_first;
};

void PrintTo(const IgnoredCase& c, std::ostream* out) { *out << c.name; }

// The bounds depend on the block. 8193, which is 2 * 4096 + 1, is the first index too high to
// create it, and kEnd - 1 has a slot only once the block exists. With a block, the first index to
// ignore is kEnd.
const IgnoredCase kIgnored[] = {
    {"MinusOne", -1, false},
    {"MostNegative", INT_MIN, false},
    {"PastCreateBoundWithoutBlock", static_cast<int>(2 * kPrimary + 1), false},
    {"LastBlockIndexWithoutBlock", static_cast<int>(kEnd - 1), false},
    {"Largest", INT_MAX, false},
    {"MinusOneWithBlock", -1, true},
    {"PastBlockWithBlock", static_cast<int>(kEnd), true},
    {"LargestWithBlock", INT_MAX, true},
};

class IgnoredIndex : public testing::TestWithParam<IgnoredCase> {};

TEST_P(IgnoredIndex, ChangesNothingAndLogsNothing) {
  const IgnoredCase c = GetParam();
  logdw::Sandbox::Options options;
  auto started = logdw::Sandbox::start(options, [&] {
    // Something to lose: stacks in a primary slot, and in the block's first
    // and last slots when there is one.
    std::vector<uint32_t> probes;
    add_backtrace(3);
    if (c.block_first) {
      add_backtrace(static_cast<int>(kPrimary));
      add_backtrace(static_cast<int>(kEnd - 1));
      // Both lie beyond the walk, which ends at 8192 when a block exists, so Take would miss them.
      // The stack at kPrimary is inside the walk and needs no probe.
      probes = {2 * kPrimary, kEnd - 1};
    }
    const Snapshot before = Take(probes);

    add_backtrace(c.index);
    remove_backtrace(c.index);

    EXPECT_TRUE(Take(probes) == before);
    EXPECT_EQ(stack_traces.overflow.load() != nullptr, c.block_first);
    // Failed expectations in the body reach the outer test as exit status 1, which the comparison
    // with "exited with 0" then reports.
    return testing::Test::HasFailure() ? 1 : 0;
  });
  if (started.status == logdw::Sandbox::Status::kUnavailable) GTEST_SKIP() << started.error;
  ASSERT_TRUE(started.sandbox) << started.error;
  EXPECT_EQ(child::describe(started.sandbox->wait()), "exited with 0");
  // Read after wait(), when the body has finished and can log nothing more.
  EXPECT_EQ(started.sandbox->receiver()->datagrams(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Indices, IgnoredIndex, testing::ValuesIn(kIgnored),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Recording, RemovingAnEmptySlotChangesNothingAndLogsNothing) {
  logdw::Sandbox::Options options;
  auto started = logdw::Sandbox::start(options, [] {
    // Fills a different slot, so the snapshot holds a stack that a removal aimed at the wrong slot
    // could lose.
    add_backtrace(12);
    const Snapshot before = Take({});
    BtEntry& entry = stack_traces.entries[9];
    const auto* storage = entry.frames.data();
    const size_t capacity = entry.frames.capacity();

    remove_backtrace(9);

    EXPECT_TRUE(Take({}) == before);
    EXPECT_EQ(entry.frames.data(), storage);
    EXPECT_EQ(entry.frames.capacity(), capacity);
    return testing::Test::HasFailure() ? 1 : 0;
  });
  if (started.status == logdw::Sandbox::Status::kUnavailable) GTEST_SKIP() << started.error;
  ASSERT_TRUE(started.sandbox) << started.error;
  EXPECT_EQ(child::describe(started.sandbox->wait()), "exited with 0");
  EXPECT_EQ(started.sandbox->receiver()->datagrams(), 0u);
}

TEST(Recording, RemovingAnOverflowIndexFirstPreparesTheBlock) {
  child::run([] {
    // Index 4101 is entry 5 of the block, as 4101 - 4096 = 5. The block must not have been
    // published in the test process itself, because a forked child would inherit it and the count
    // of one mapping would no longer come from this call.
    remove_backtrace(static_cast<int>(kPrimary + 5));
    BtOverflow* block = stack_traces.overflow.load();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(mmap_watch::maps(), 1u);
    EXPECT_EQ(block->entries()[5].frames.size(), 0u);
    EXPECT_GE(block->entries()[5].frames.capacity(), 64u);
  });
}

}  // namespace
