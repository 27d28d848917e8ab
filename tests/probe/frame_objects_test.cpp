// The objects of a stack's frames as the probe's dump and mirror write them:
// numbered in the order met, unknown ones as "-", and no allocation on the way.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_guard.h"
#include "frame_objects.h"

namespace {

using probe::ObjectTable;
using unwindstack::FrameData;
using unwindstack::MapInfo;
using unwindstack::SharedString;

const MapInfo kProgram{0x1000, 0x2000, 0, SharedString::FromImmortal("/bin/prog"), "prog"};
const MapInfo kLibc{0x5000, 0x9000, 0, SharedString::FromImmortal("/lib/libc.so.6"), "libc.so.6"};
const MapInfo kAnonymous{0x9000, 0xa000, 0, SharedString(), ""};
const MapInfo kEmptyName{0xa000, 0xb000, 0, SharedString::FromImmortal(""), ""};

FrameData frame_in(const MapInfo* map) {
  FrameData frame;
  frame.function_offset = 1;
  frame.map_info = map;
  return frame;
}

struct Case {
  const char* name;
  std::vector<std::vector<const MapInfo*>> stacks;  // written in turn, one table
  std::vector<std::string> lines;                    // one per stack
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    {"numbered_in_the_order_met_across_stacks",
     {{&kProgram, &kLibc, &kLibc}, {&kLibc, &kProgram}},
     {"== objects 0 0 1 1\n", "== objects 1 1 0\n"}},
    {"no_mapping_no_name_or_an_empty_name_is_unknown",
     {{nullptr, &kAnonymous, &kEmptyName, &kProgram}},
     {"== objects 0 - - - 0\n"}},
    {"an_empty_stack", {{}}, {"== objects 0\n"}},
};

class FrameObjects : public testing::TestWithParam<Case> {};

TEST_P(FrameObjects, LineNamesEachFramesObjectWithoutAllocating) {
  static ObjectTable<8> table;
  std::vector<std::vector<FrameData>> stacks;
  for (const auto& maps : GetParam().stacks) {
    stacks.emplace_back();
    for (const MapInfo* map : maps) stacks.back().push_back(frame_in(map));
  }
  static char text[4][512];
  const size_t n = stacks.size();
  ASSERT_LE(n, 4u);
  uint64_t calls = 0;
  {
    alloc_guard::ThreadAllocationCounter counter;
    table.reset();
    for (size_t i = 0; i < n; ++i) {
      probe::StackObjects objects;
      objects.fill(stacks[i]);
      stacktally::FillBuffer line(text[i], sizeof(text[i]));
      probe::append_objects_line(line, static_cast<uint32_t>(i), objects.paths, objects.size, table);
    }
    calls = counter.calls();
  }
  EXPECT_EQ(calls, 0u);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(std::string(text[i]), GetParam().lines[i]);
}

INSTANTIATE_TEST_SUITE_P(Probe, FrameObjects, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Past its capacity a table numbers nothing new: those frames read as
// unknown, and the objects already numbered keep their numbers.
TEST(ObjectTable, AFullTableLeavesNewObjectsUnknown) {
  static ObjectTable<4> table;
  table.reset();
  static const char kPaths[6][8] = {"/a", "/b", "/c", "/d", "/e", "/f"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(table.number_of(kPaths[i]), i);
  EXPECT_EQ(table.number_of(kPaths[4]), -1);
  EXPECT_EQ(table.number_of(kPaths[2]), 2);
  EXPECT_EQ(table.number_of(nullptr), -1);
  EXPECT_EQ(table.count, 4u);
  EXPECT_STREQ(table.paths[3], "/d");
  // A reset table numbers from 0 again.
  table.reset();
  EXPECT_EQ(table.number_of(kPaths[5]), 0);
}

}  // namespace
