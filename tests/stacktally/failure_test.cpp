// Allocation failures on the recording path and while the overflow block is
// prepared: what they leave behind.
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include <gtest/gtest.h>
#include <stacktally/stacktally.h>

#include "child.h"
#include "code_paths.h"
#include "fail_new.h"
#include "mmap_watch.h"
#include "slots.h"

namespace {

using slots::kCount;
using slots::kPrimary;

// Runs op with the calling thread's operator new failing after `succeed`
// calls; true when op threw std::bad_alloc. The thread's allocation count
// (made before the failure or not) goes to *calls.
template <typename Op>
bool ThrowsBadAllocAfter(uint64_t succeed, Op op, uint64_t* calls = nullptr) {
  const uint64_t start = fail_new::thread_calls();
  bool threw = false;
  fail_new::fail_after(succeed);
  try {
    op();
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  fail_new::disarm();
  if (calls != nullptr) *calls = fail_new::thread_calls() - start;
  return threw;
}

// A recording whose stack fits the array the slot's last one left there
// allocates nothing. One that outgrows it does: every allocation of such a
// recording, failed in turn, leaves the slot empty and unlocked, leaks
// nothing, and reaches the caller; the sweep ends at the first recording that
// needs no more than it was allowed.
TEST(RecordingFailure, AnExceptionFromTheUnwinderLeavesTheSlotEmptyAndUnlocked) {
  constexpr int kIndex = 7;
  constexpr int kDepth = 100;  // 64 frames, more than a shallow stack's array holds
  BtEntry& entry = stack_traces.entries[kIndex];
  for (int warm = 0; warm < 3; ++warm) code_paths::record_at_depth(kIndex, kDepth);
  uint64_t fitting = 0;
  ASSERT_FALSE(ThrowsBadAllocAfter(1000, [] { code_paths::record_at_depth(kIndex, kDepth); }, &fitting));
  EXPECT_EQ(fitting, 0u) << "a recording into an array it fits allocated";

  // A shallow stack in an array cut to its size, which the deep one outgrows.
  const auto shallow_in_its_own_size = [&entry] {
    code_paths::record_via_beta(kIndex);
    std::lock_guard<std::mutex> lock(entry.mutex);
    entry.frames.shrink_to_fit();
  };
  shallow_in_its_own_size();
  uint64_t needed = 0;
  ASSERT_FALSE(ThrowsBadAllocAfter(1000, [] { code_paths::record_at_depth(kIndex, kDepth); }, &needed));
  ASSERT_GT(needed, 0u) << "a recording that allocates nothing cannot be failed";

  for (uint64_t succeed = 0; succeed < needed; ++succeed) {
    SCOPED_TRACE("allocation " + std::to_string(succeed) + " of " + std::to_string(needed));
    shallow_in_its_own_size();
    ASSERT_GT(slots::frame_count(kIndex), 0u);
    const int64_t live = fail_new::live();

    EXPECT_TRUE(ThrowsBadAllocAfter(succeed, [] { code_paths::record_at_depth(kIndex, kDepth); }));

    EXPECT_EQ(fail_new::live(), live);
    ASSERT_TRUE(entry.mutex.try_lock()) << "the slot was left locked";
    EXPECT_TRUE(entry.frames.empty());
    entry.mutex.unlock();
  }
  code_paths::record_via_alpha(kIndex);
  EXPECT_GT(slots::frame_count(kIndex), 0u);
  remove_backtrace(kIndex);
}

// A block whose preparation runs out of memory is destroyed and unmapped, its
// reservations given back, nothing is published, and the next lookup starts
// afresh.
class PreparationFailure : public testing::TestWithParam<uint32_t> {};

TEST_P(PreparationFailure, UnmapsTheBlockAndLetsALaterLookupRetry) {
  const uint32_t failing_slot = GetParam();
  child::run([&] {
    const int64_t live = fail_new::live();

    EXPECT_TRUE(ThrowsBadAllocAfter(failing_slot, [] { stack_traces.at(kPrimary); }));

    EXPECT_EQ(stack_traces.overflow.load(), nullptr);
    EXPECT_EQ(fail_new::live(), live);
    EXPECT_EQ(mmap_watch::maps(), 1u);
    EXPECT_EQ(mmap_watch::unmaps(), 1u);
    ASSERT_EQ(mmap_watch::mapped_addresses().size(), 1u);
    EXPECT_FALSE(mmap_watch::mapped_at_all(mmap_watch::mapped_addresses()[0],
                                           mmap_watch::kBlockBytes));

    BtEntry* entry = stack_traces.at(kPrimary);
    BtOverflow* block = stack_traces.overflow.load();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(entry, block->entries());
    EXPECT_EQ(mmap_watch::maps(), 2u);
    EXPECT_EQ(fail_new::live(), live + kCount);
  });
}

INSTANTIATE_TEST_SUITE_P(Slots, PreparationFailure, testing::Values(0u, 1000u, kCount - 1),
                         [](const auto& info) { return "Slot" + std::to_string(info.param); });

}  // namespace
