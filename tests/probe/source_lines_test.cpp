// Each frame's object as the record file and the mirror give it, and the text
// a report shows for a frame with and without its source lines.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report.h"
#include "source_lines.h"

namespace {

using stacktally_run::Frame;
using stacktally_run::Group;
using stacktally_run::parse_record_file;
using stacktally_run::SourceLine;

// Builds one record as the probe's file holds it: a heading with the count, then numbered frames
// f0, f1 and so on, at offset 1. block(3, 2) gives "3 bts allocated by:", "  0: f0+1" and "  1:
// f1+1". Every line ends in a newline, so blocks can be joined as they are.
std::string block(int count, int frames) {
  std::string text = std::to_string(count) + " bts allocated by:\n";
  for (int j = 0; j < frames; ++j) text += "  " + std::to_string(j) + ": f" + std::to_string(j) + "+1\n";
  return text;
}

// The same frames without a heading, so that a case can put its own line before them. The g names
// and offset 2 tell them from a block's frames when a check fails.
std::string frame_lines(int frames) {
  std::string text;
  for (int j = 0; j < frames; ++j) text += "  " + std::to_string(j) + ": g" + std::to_string(j) + "+2\n";
  return text;
}

// The two origin totals, 5 and 4, add up to open=9, the sum the test below asks of each file that
// holds this text. Change one figure and the others must follow.
const std::string kAccount =
    "== account open=9 own=0 beyond=0 complete=1 forgotten=0 groups=2\n"
    "== origin recorded 5\n== origin from-parent 4\n";

struct ObjectsCase {
  const char* name;
  // An empty string in the lists below stands for a frame whose object is not known.
  std::string file;
  // The object of each frame of each group with frames, in the file's order.
  std::vector<std::vector<std::string>> objects;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of the struct's bytes.
void PrintTo(const ObjectsCase& c, std::ostream* out) { *out << c.name; }

// In "== objects B i j ..." B is the block's place in the file, from 0, and each index picks a "==
// object" path for the frame at that position. In the first case the frames under "== group" are
// block 2, so "2 2 0" gives libfoo.so, then prog. A dash, or an index with no path such as 7,
// leaves the frame's object empty.
const ObjectsCase kObjectsCases[] = {
    {"blocks_and_groups_are_counted_in_file_order",
     block(3, 2) + block(2, 3) + kAccount + "== group from-parent 4\n" + frame_lines(2) +
         "== objects 0 0 1\n== objects 1 1 1 0\n== objects 2 2 0\n"
         "== object 0 /bin/prog\n== object 1 /lib/libc.so.6\n== object 2 /lib/libfoo.so\n== end\n",
     {{"/bin/prog", "/lib/libc.so.6"}, {"/lib/libc.so.6", "/lib/libc.so.6", "/bin/prog"},
      {"/lib/libfoo.so", "/bin/prog"}}},
    {"the_table_may_come_first_and_a_path_keeps_its_spaces",
     "== object 0 /opt/my app/bin/prog\n" + block(1, 2) + kAccount + "== objects 0 0 0\n== end\n",
     {{"/opt/my app/bin/prog", "/opt/my app/bin/prog"}}},
    {"unknown_objects_stay_empty",
     block(1, 3) + kAccount + "== objects 0 - 7 0\n== object 0 /bin/prog\n== end\n",
     {{"", "", "/bin/prog"}}},
    {"a_short_list_leaves_later_frames_without_and_a_long_one_is_cut",
     block(1, 3) + block(1, 2) + kAccount +
         "== objects 0 0\n== objects 1 0 0 0 0 0\n== object 0 /bin/prog\n== end\n",
     {{"/bin/prog", "", ""}, {"/bin/prog", "/bin/prog"}}},
    {"a_block_past_the_last_and_broken_lines_change_nothing",
     block(1, 2) + kAccount +
         "== objects 5 0 0\n== objects x 0\n== objects\n== object 0\n== object y /z\n"
         "== object 1 /bin/prog\n== end\n",
     {{"", ""}}},
    // The mirror keeps each stack's text as block 0 and reads it behind a heading.
    {"a_mirror_group",
     "1 bts allocated by:\n" + frame_lines(3) +
         "== objects 0 0 - 1\n== object 0 /usr/bin/python3.11\n== object 1 /lib/libc.so.6\n",
     {{"/usr/bin/python3.11", "", "/lib/libc.so.6"}}},
    {"an_old_file_without_objects",
     block(2, 2) + kAccount + "== end\n",
     {{"", ""}}},
};

class FrameObjects : public testing::TestWithParam<ObjectsCase> {};

TEST_P(FrameObjects, EachFrameGetsTheObjectOfItsBlock) {
  const std::vector<Group> groups = parse_record_file(GetParam().file);
  std::vector<std::vector<std::string>> objects;
  int with_frames = 0, descriptors = 0;
  for (const Group& group : groups) {
    // These three origins are bookkeeping, not descriptors of the program, so their counts stay
    // out of the sum.
    if (group.origin != "account" && group.origin != "own" && group.origin != "end")
      descriptors += group.count;
    // Checked after the sum: a group without frames still counts its descriptors but has no list
    // of objects.
    if (group.frames.empty()) continue;
    ++with_frames;
    // One inner list per group, so a frame given to the wrong block shows even when the flat order
    // would be the same.
    objects.emplace_back();
    for (const Frame& frame : group.frames) objects.back().push_back(frame.object);
  }
  EXPECT_EQ(objects, GetParam().objects);
  // The object lines open no group and take no frame of one.
  EXPECT_EQ(with_frames, static_cast<int>(GetParam().objects.size()));
  // The mirror case has no account line and so no total to check. Elsewhere the origin totals fill
  // up what the blocks lack: in the second case the block holds 1, and the other 8 must come from
  // groups without frames.
  if (GetParam().file.find("== account") != std::string::npos) {
    EXPECT_EQ(descriptors, 9);
  }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(RecordFile, FrameObjects, testing::ValuesIn(kObjectsCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct TextCase {
  const char* name;
  // Filled by position: symbol, offset, object, source levels, then the runtime's entry and its
  // language. A new member in the middle of Frame would shift these values.
  Frame frame;
  std::string text;
};

void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

// A level with a file shows the file and line and drops the offset. Without a file, a named frame
// keeps its offset in decimal (_start+33) and a nameless one shows object and offset in hex.
// Levels run from the innermost out, and each but the last is marked inlined. "      0: " is nine
// columns wide, so the second level starts with nine spaces.
const TextCase kTextCases[] = {
    {"inlined_levels_one_line_each_aligned_under_the_first",
     {"load_table", 25, "/bin/rows", {{"count_rows", "rows.c", 10}, {"load_table", "rows.c", 31}}},
     "      0: count_rows (inlined) rows.c:10\n         load_table rows.c:31\n"},
    {"a_mangled_name_is_demangled",
     {"_Z4loadPKc", 7, "/bin/prog", {{"_Z4loadPKc", "/src/load.cpp", 12}}},
     "      0: load(char const*) /src/load.cpp:12\n"},
    {"a_nameless_frame_named_by_its_line",
     {"", 0x271ca, "/lib/libc.so.6", {{"__libc_start_call_main", "libc_start_call_main.h", 58}}},
     "      0: __libc_start_call_main libc_start_call_main.h:58\n"},
    {"a_named_frame_without_a_line_keeps_its_offset",
     {"_start", 33, "/bin/prog", {{"_start", "", 0}}},
     "      0: _start+33\n"},
    {"a_nameless_frame_that_only_the_symbol_table_names",
     {"", 0x1a2b3, "/lib/libfoo.so.1", {{"helper", "", 0}}},
     "      0: helper (/lib/libfoo.so.1+0x1a2b3)\n"},
    {"a_nameless_frame_that_nothing_names_shows_its_object",
     {"", 0x1a2b3, "/usr/lib/x86_64-linux-gnu/libfoo.so.1", {}},
     "      0: /usr/lib/x86_64-linux-gnu/libfoo.so.1+0x1a2b3\n"},
    {"without_an_object_its_address", {"", 0x7f24f0025e1c, "", {}}, "      0: ?? 0x7f24f0025e1c\n"},
    {"a_named_frame_not_found_in_its_object", {"main", 24, "/bin/prog", {}}, "      0: main+24\n"},
    {"a_script_frame_is_tagged_with_its_language",
     {"", 0x7f24f0025e1c, "", {{"openConfig", "/srv/app/config.js", 4}},
      "JS:~openConfig /srv/app/config.js:4:13", "JavaScript"},
     "      0: [JS] openConfig /srv/app/config.js:4\n"},
    {"a_jit_frame_of_no_known_language_shows_its_entry",
     {"", 0x7f24f0025e1c, "[anon:jit]", {{"Stub:StoreIC", "", 0}}, "Stub:StoreIC", ""},
     "      0: [jit] Stub:StoreIC\n"},
    {"a_line_without_a_number", {"f", 1, "/bin/prog", {{"f", "f.c", 0}}}, "      0: f f.c\n"},
};

class FrameText : public testing::TestWithParam<TextCase> {};

TEST_P(FrameText, IsOneLinePerLevel) {
  // The second argument is the frame's index and the third the indent put before it.
  EXPECT_EQ(stacktally_run::frame_text(GetParam().frame, 0, "      "), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Report, FrameText, testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Past frame 9 the index is wider, and the inlined levels follow it.
TEST(FrameTextIndex, LaterLevelsAlignUnderAWideIndex) {
  const Frame frame{"", 1, "/bin/p", {{"inner", "a.c", 1}, {"outer", "a.c", 2}}};
  // "  12: " is six columns wide, hence six spaces before the outer level.
  EXPECT_EQ(stacktally_run::frame_text(frame, 12, "  "),
            "  12: inner (inlined) a.c:1\n      outer a.c:2\n");
}

}  // namespace
