// The group table against a plain model of the same rule: every stack counted,
// the 128 largest kept (the earlier met first among equal counts), in the order
// the walk met them, and the most common one named. Walk orders are chosen to
// make the kept set change: late stacks that overtake, kept stacks pushed out
// and coming back, ties at the edge.
#include "stack_groups.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using stacktally::kMaxGroups;
using stacktally::kMaxStacks;
using stacktally::StackGroup;
using stacktally::StackGroupTable;
using stacktally::StackView;

// Stack number k: two frames whose first name and offset say k, so that a row
// shows whose frames it kept.
struct Stacks {
  explicit Stacks(uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) names.push_back("stack" + std::to_string(k));
  }
  StackView view(uint32_t k) const {
    StackView v{};
    v.names[0] = names[k].c_str();
    v.names[1] = "tail";
    v.offsets[0] = k;
    v.offsets[1] = 0;
    v.size = 2;
    return v;
  }
  std::vector<std::string> names;
};

struct Expected {
  std::vector<std::pair<uint32_t, uint32_t>> rows;  // (stack, count) in table order
  uint32_t left_out = 0;
  uint32_t best = 0;  // the stack the summary names
};

Expected model(const std::vector<uint32_t>& walk) {
  std::map<uint32_t, uint32_t> counts, first;
  for (size_t i = 0; i < walk.size(); ++i) {
    ++counts[walk[i]];
    first.emplace(walk[i], static_cast<uint32_t>(first.size()));
  }
  std::vector<uint32_t> ranked;
  for (const auto& [stack, count] : counts) ranked.push_back(stack);
  std::sort(ranked.begin(), ranked.end(), [&](uint32_t a, uint32_t b) {
    return counts[a] != counts[b] ? counts[a] > counts[b] : first[a] < first[b];
  });
  Expected e;
  if (!ranked.empty()) e.best = ranked.front();
  if (ranked.size() > kMaxGroups) {
    e.left_out = static_cast<uint32_t>(ranked.size() - kMaxGroups);
    ranked.resize(kMaxGroups);
  }
  std::sort(ranked.begin(), ranked.end(), [&](uint32_t a, uint32_t b) { return first[a] < first[b]; });
  for (uint32_t stack : ranked) e.rows.emplace_back(stack, counts[stack]);
  return e;
}

struct WalkCase {
  const char* name;
  std::vector<uint32_t> walk;  // the stack of each slot, in index order
};

std::vector<uint32_t> repeated(uint32_t stack, uint32_t times) {
  return std::vector<uint32_t>(times, stack);
}

std::vector<WalkCase> walk_cases() {
  std::vector<WalkCase> cases;
  cases.push_back({"one stack", repeated(7, 5)});
  {
    WalkCase c{"128 distinct fit exactly", {}};
    for (uint32_t k = 0; k < 128; ++k) c.walk.push_back(k);
    cases.push_back(c);
  }
  {
    WalkCase c{"129 distinct: the last met is left out", {}};
    for (uint32_t k = 0; k < 129; ++k) c.walk.push_back(k);
    cases.push_back(c);
  }
  {
    // 8000 slots from 1000 stacks, then 192 from one more.
    WalkCase c{"a late stack outnumbers all", {}};
    for (uint32_t s = 0; s < 8000; ++s) c.walk.push_back(s % 1000);
    for (uint32_t s = 0; s < 192; ++s) c.walk.push_back(1000);
    cases.push_back(c);
  }
  {
    // 200 singles fill the rows; then stacks 150..199 twice: each pushes out a
    // single, and the pushed-out earlier ones come back when met again.
    WalkCase c{"pushed-out stacks come back", {}};
    for (uint32_t k = 0; k < 200; ++k) c.walk.push_back(k);
    for (uint32_t k = 150; k < 200; ++k) c.walk.push_back(k);
    for (uint32_t k = 120; k < 140; ++k) c.walk.push_back(k);
    for (uint32_t k = 150; k < 160; ++k) c.walk.push_back(k);
    cases.push_back(c);
  }
  {
    // Ties at the edge go to the earlier met, even one met again after later
    // ones took its row.
    WalkCase c{"ties at the edge", {}};
    for (uint32_t k = 0; k < 300; ++k) c.walk.push_back(k);
    for (uint32_t k = 299; k >= 100; --k) c.walk.push_back(k);
    for (uint32_t k = 0; k < 100; ++k) c.walk.push_back(k);
    cases.push_back(c);
  }
  {
    WalkCase c{"every slot a stack of its own", {}};
    for (uint32_t k = 0; k < kMaxStacks; ++k) c.walk.push_back(kMaxStacks - 1 - k);
    cases.push_back(c);
  }
  std::mt19937 random(14);
  for (uint32_t distinct : {40u, 129u, 400u, 3000u}) {
    for (int round = 0; round < 3; ++round) {
      WalkCase c{"random, skewed", {}};
      // Squaring a uniform draw makes low numbers common: a few large groups
      // among many small ones, in random order.
      std::uniform_real_distribution<double> draw(0, 1);
      for (uint32_t s = 0; s < kMaxStacks; ++s) {
        const double u = draw(random);
        c.walk.push_back(static_cast<uint32_t>(u * u * distinct) % distinct);
      }
      cases.push_back(c);
    }
  }
  return cases;
}

TEST(StackGroupTable, KeepsTheLargestInWalkOrderAndCountsEveryStack) {
  const Stacks stacks(kMaxStacks);
  auto table = std::make_unique<StackGroupTable>();
  for (const WalkCase& c : walk_cases()) {
    SCOPED_TRACE(c.name);
    table->reset();
    for (uint32_t k : c.walk) {
      const StackView view = stacks.view(k);
      table->add(view.hash(), view);
    }
    table->finish();
    const Expected e = model(c.walk);

    std::vector<std::pair<uint32_t, uint32_t>> rows;
    for (uint32_t i = 0; i < table->count; ++i) {
      const StackGroup& row = table->rows[i];
      const auto k = static_cast<uint32_t>(row.offsets[0]);
      rows.emplace_back(k, row.count);
      // The row carries that stack's own frames and hash, nothing of another.
      ASSERT_EQ(row.frame_count, 2u);
      EXPECT_STREQ(row.names[0], stacks.names[k].c_str());
      EXPECT_EQ(row.hash, stacks.view(k).hash());
      EXPECT_EQ(row.offsets[2], 0u);
      EXPECT_EQ(row.names[2], nullptr);
    }
    EXPECT_EQ(rows, e.rows);
    EXPECT_EQ(table->left_out(), e.left_out);
    const StackGroup* best = table->most_common();
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(best->offsets[0], e.best);
  }
}

TEST(StackGroupTable, EmptyAfterResetWhateverCameBefore) {
  const Stacks stacks(300);
  auto table = std::make_unique<StackGroupTable>();
  for (uint32_t k = 0; k < 300; ++k) table->add(stacks.view(k).hash(), stacks.view(k));
  table->finish();
  table->reset();
  EXPECT_EQ(table->count, 0u);
  EXPECT_EQ(table->left_out(), 0u);
  EXPECT_EQ(table->most_common(), nullptr);
  // A stack counted before the reset starts again from 1.
  table->add(stacks.view(3).hash(), stacks.view(3));
  table->finish();
  ASSERT_EQ(table->count, 1u);
  EXPECT_EQ(table->rows[0].count, 1u);
}

// A dump in a forked child pays a page fault for every page of the table it
// writes: a walk of a few stacks, and the reset before the next, write only a
// few pages of the table's hundreds of kilobytes. Fresh anonymous memory
// shows which pages were written (mincore: only those are resident).
TEST(StackGroupTable, ASmallWalkAndItsResetWriteOnlyAFewPages) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t bytes = (sizeof(StackGroupTable) + page - 1) / page * page;
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* table = static_cast<StackGroupTable*>(memory);  // zero memory is an empty table
  const auto resident = [&] {
    std::vector<unsigned char> pages(bytes / page);
    EXPECT_EQ(mincore(memory, bytes, pages.data()), 0);
    size_t n = 0;
    for (unsigned char p : pages) n += p & 1;
    return n;
  };
  const Stacks stacks(3);
  for (int round = 0; round < 3; ++round) {
    table->reset();
    for (uint32_t k = 0; k < 3; ++k) table->add(stacks.view(k).hash(), stacks.view(k));
    table->finish();
    ASSERT_EQ(table->count, 3u);
    EXPECT_EQ(table->rows[0].count, 1u) << "round " << round;
  }
  table->reset();
  // Three rows, three tallies, the counters and the list of tallies.
  EXPECT_LE(resident(), 12u) << "of " << bytes / page << " pages";
  EXPECT_EQ(table->count, 0u);
  EXPECT_EQ(table->most_common(), nullptr);
  munmap(memory, bytes);
}

}  // namespace
