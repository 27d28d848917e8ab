// Reading record files and ordering the report.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "folded.h"
#include "group_fds.h"
#include "report.h"
#include "selection.h"
#include "suppressions.h"

namespace {

using stacktally_run::Group;
using stacktally_run::parse_record_file;

// Builds the text of one record block: a header with the count, then one indented line per frame,
// numbered from 0. The count is written as given and is not tied to the number of frames, so
// block(3, two frames) means three descriptors that share a two-frame stack.
std::string block(int count, const std::vector<std::string>& frames) {
  std::string text = std::to_string(count) + " bts allocated by:\n";
  for (size_t j = 0; j < frames.size(); ++j) text += "  " + std::to_string(j) + ": " + frames[j] + "\n";
  return text;
}

TEST(RecordFile, ReadsEveryBlockWithItsFrames) {
  // The two blocks are joined with nothing between them, so it is the second header line that ends
  // the first group. The "+7" frame has an empty name, which must not make the parser drop the
  // line or shift the frames after it.
  std::vector<Group> groups =
      parse_record_file(block(3, {"_Z4loadv+12", "main+40"}) + block(1, {"+7", "_start+33"}));
  // ASSERT rather than EXPECT: the lines below index into groups, and going on with too few of
  // them would read past the end of the vector.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].count, 3);
  ASSERT_EQ(groups[0].frames.size(), 2u);
  EXPECT_EQ(groups[0].frames[0].symbol, "_Z4loadv");
  EXPECT_EQ(groups[0].frames[0].offset, 12u);
  EXPECT_EQ(groups[1].frames[0].symbol, "");  // a frame without a name
  EXPECT_EQ(groups[1].frames[0].offset, 7u);
  EXPECT_FALSE(groups[0].cut);
}

TEST(RecordFile, EmptyFileHasNoGroup) { EXPECT_TRUE(parse_record_file("").empty()); }

// Splitting at the first plus would give the name "operator" and leave "(a, b)+99" as the offset.
// Splitting at the last one gives "operator+(a, b)" and 99.
TEST(RecordFile, NameWithPlusSignsKeepsThemAndOffsetIsAfterTheLast) {
  std::vector<Group> groups = parse_record_file(block(1, {"operator+(a, b)+99", "x+1"}));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].frames[0].symbol, "operator+(a, b)");
  EXPECT_EQ(groups[0].frames[0].offset, 99u);
}

// 18446744073709551615 is 2^64 - 1, the top of an unsigned 64-bit integer. A parser that went
// through a signed or narrower type, or treated this value as an overflow mark, would not return
// it unchanged.
TEST(RecordFile, LargestOffsetIsRead) {
  std::vector<Group> groups = parse_record_file(block(1, {"f+18446744073709551615", "g+0"}));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].frames[0].offset, 18446744073709551615u);
}

// A block of 4096 bytes or more was written as 4095 bytes and a zero byte; the
// next block starts right after it.
TEST(RecordFile, CutBlockDropsItsPartialLineAndTheNextBlockFollows) {
  // The header takes 20 bytes, the ten frames with a one-digit number 93 bytes each and the other
  // 54 frames 94 each: 20 + 930 + 5076 = 6026 bytes, well beyond the 4096 the test needs.
  std::string big = block(2, std::vector<std::string>(64, std::string(80, 'n') + "+123456"));
  ASSERT_GT(big.size(), 4096u);
  // The zero byte is added through the count-and-character constructor, because a plain "\0"
  // literal would convert to an empty string and the cut mark would be lost.
  std::string cut = big.substr(0, 4095) + std::string(1, '\0');
  std::vector<Group> groups = parse_record_file(cut + block(5, {"after+1", "main+2"}));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_TRUE(groups[0].cut);
  EXPECT_EQ(groups[0].count, 2);
  // Each frame line is 2 + digits + 2 + 80 + 7 + 1 bytes; only whole ones count.
  size_t whole = 0, at = big.find('\n') + 1;
  // Works out the expected number from the text itself. A frame is whole when its newline lies
  // among the 4095 kept bytes, that is at index 4094 or lower. Here 950 bytes hold the header and
  // frames 0 to 9, and 33 more frames of 94 bytes end at byte 4052, so 43 are whole and the 44th
  // is cut.
  for (size_t end; (end = big.find('\n', at)) != std::string::npos && end < 4095; at = end + 1) ++whole;
  EXPECT_EQ(groups[0].frames.size(), whole);
  // If the cut line were read as a frame, its offset could come out as a shortened number or as
  // nothing. The same offset in each frame shows that no such remnant got in.
  for (const auto& frame : groups[0].frames) EXPECT_EQ(frame.offset, 123456u);
  EXPECT_EQ(groups[1].count, 5);
  EXPECT_EQ(groups[1].frames[0].symbol, "after");
}

TEST(RecordFile, TextThatIsNotARecordIsSkipped) {
  // Three kinds of text are passed over before the real block: a plain line, a frame line with no
  // block open to take it, and a header whose count is negative. The frame "before" must not end
  // up in the group that follows.
  std::vector<Group> groups = parse_record_file(
      "garbage\n  0: before+1\n-4 bts allocated by:\n" + block(2, {"a+1", "b+2"}) + "  9: tail");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].count, 2);
  EXPECT_EQ(groups[0].frames.size(), 2u);  // the unterminated last line is not a frame
}

// The counts in dump order are a=1, b=4, c=1, d=4. Sorting puts the fours first, and within equal
// counts the earlier block stays ahead, which gives b, d, a, c. An unstable sort could swap either
// pair.
TEST(Report, SortsByCountMostFirstAndKeepsTheDumpOrderOfTies) {
  std::vector<Group> groups =
      parse_record_file(block(1, {"a+1", "x+0"}) + block(4, {"b+1", "x+0"}) +
                        block(1, {"c+1", "x+0"}) + block(4, {"d+1", "x+0"}));
  stacktally_run::sort_by_count(groups);
  std::string order;
  // Frame 0 is the one that differs between the blocks, since all four share x as their outer
  // frame, so its one-letter name is enough to identify a group.
  for (const auto& g : groups) order += g.frames[0].symbol;
  EXPECT_EQ(order, "bdac");
}

TEST(Report, SanitizerInterceptorsInFrontOfTheProgramAreDropped) {
  std::vector<Group> groups = parse_record_file(
      block(2, {"__interceptor_open+254", "__interceptor_open64+3", "load+45", "main+1"}) +
      block(1, {"__interceptor_pipe+1"}) + block(1, {"load+1", "__interceptor_x+2"}));
  // Works on the groups in place. The first loses its two leading frames and keeps load and main.
  // The second consists of one interceptor frame, and removing that would leave a group with no
  // stack to show. In the third, the interceptor stands behind load and therefore stays.
  stacktally_run::drop_interceptor_frames(groups);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].frames.size(), 2u);
  EXPECT_EQ(groups[0].frames[0].symbol, "load");
  EXPECT_EQ(groups[1].frames.size(), 1u);  // never to nothing
  EXPECT_EQ(groups[2].frames.size(), 2u);  // only leading ones
}

TEST(Report, DemanglesOnlyWhatIsMangled) {
  EXPECT_EQ(stacktally_run::display_name("_ZN6loader11load_configEPKcRNS_6ConfigE"),
            "loader::load_config(char const*, loader::Config&)");
  EXPECT_EQ(stacktally_run::display_name("main"), "main");
  // The _Z prefix alone does not make a name mangled. When demangling fails, the symbol comes back
  // as it was, so the report still shows something that can be searched for.
  EXPECT_EQ(stacktally_run::display_name("_Znot_really"), "_Znot_really");
  // A frame without a name gets a visible placeholder, so its line in the report is not blank
  // after the frame number.
  EXPECT_EQ(stacktally_run::display_name(""), "??");
}

TEST(Report, JsonEscapesWhatANameOrCommandMayHold) {
  EXPECT_EQ(stacktally_run::json_escape("a\"b\\c\nd\x01"), "a\\\"b\\\\c\\nd\\u0001");
}

TEST(Report, TextShowsTopStacksAndCountsTheRest) {
  stacktally_run::Report report;
  report.program = "prog";
  report.when = "exit";
  report.finished = true;
  stacktally_run::Process p;
  p.pid = 42;
  p.record_file = "/d/track_u0_p42";
  // The groups hold 5, 2 and 1 descriptors, 8 in total, and are already in descending order, as
  // this test does not call sort_by_count. With a top of 1, the first is shown and the other two
  // are summed up as 2 + 1 = 3 descriptors.
  p.groups = parse_record_file(block(5, {"_Z1fv+1", "main+2"}) + block(2, {"g+1", "main+3"}) +
                               block(1, {"h+1", "main+4"}));
  report.processes.push_back(p);
  std::string text = stacktally_run::render_text(report, 1);
  EXPECT_NE(text.find("process 42: 8 descriptors left open, made along 3 code paths\n"
                      "  #1  5 descriptors, made by:\n      0: f()+1\n      1: main+2\n"
                      "  ... and 2 more code paths holding 3 descriptors (--top shows more)\n"),
            std::string::npos)
      << text;
  std::string json = stacktally_run::render_json(report, 1);
  // The totals cover the groups left out as well: 8 descriptors and 3 stacks are reported although
  // one stack is listed. A reader of the JSON can thus tell a shortened list from a complete one.
  EXPECT_NE(json.find("\"descriptors\":8,\"stack_count\":3,\"stacks_left_out\":2,"
                      "\"descriptors_left_out\":3,"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"stacks\":[{\"count\":5,"), std::string::npos) << json;
  // The opening quote in the searched text matters: it keeps keys such as "stack_count" from
  // matching. With it, the text can only come from a listed group of 2, which the top of 1 leaves
  // out.
  EXPECT_EQ(json.find("\"count\":2,"), std::string::npos) << json;
  EXPECT_EQ(json.back(), '\n');
}

// What the probe could not do for a process: one "note:" line each in the
// text, under the section, and an array in the JSON; nothing of either without.
TEST(Report, RemarksAreNotesUnderTheSectionAndAnArrayInJson) {
  stacktally_run::Report report;
  report.program = "prog";
  report.when = "exit";
  report.finished = true;
  stacktally_run::Process p;
  p.pid = 42;
  p.record_file = "/d/track_u0_p42";
  p.groups = parse_record_file(block(1, {"f+1", "main+2"}));
  report.processes.push_back(p);
  // The same report is rendered twice, first without remarks and then with them, so the difference
  // between the outputs comes from the remarks alone. With none, the JSON key is absent rather
  // than an empty array.
  EXPECT_EQ(stacktally_run::render_text(report, 10).find("note:"), std::string::npos);
  EXPECT_EQ(stacktally_run::render_json(report, 10).find("\"remarks\""), std::string::npos);
  report.processes[0].remarks = {"it ran without its mirror: \"no room\"", "3 log records were dropped"};
  // The text output leaves the quotes in a remark as they are, while the JSON below has to escape
  // them. One remark holds quotes to cover both.
  const std::string text = stacktally_run::render_text(report, 10);
  EXPECT_NE(text.find("  record file: /d/track_u0_p42\n  note: it ran without its mirror: \"no room\"\n"
                      "  note: 3 log records were dropped\n"),
            std::string::npos)
      << text;
  const std::string json = stacktally_run::render_json(report, 10);
  EXPECT_NE(json.find("\"remarks\":[\"it ran without its mirror: \\\"no room\\\"\",\"3 log records were dropped\"]"),
            std::string::npos)
      << json;
}

// The probe's account after the stacks of the process's own descriptors.
std::string account_record(bool whole) {
  // The origin counts add up to the open total: 3 + 1 + 2 + 2 + 1 = 9. The two own descriptors are
  // not part of that sum, and are listed with 257 before 256 so that their sorting can be checked.
  // Two descriptors are from-parent but the group line with a stack covers just one, which leaves
  // one over.
  return block(2, {"_Z4loadv+12", "main+40"}) +
         "== account open=9 own=2 beyond=1 complete=1 forgotten=3 groups=1\n"
         "== origin standard 3\n== origin inherited 1\n== origin from-parent 2\n"
         "== origin recorded 2\n== origin unseen 1\n"
         "== own 257 libunwind.so.8\n== own 256 libunwind.so.8\n"
         "== group from-parent 1\n  0: parent_open+3\n  1: main+9\n"
         "== group kept-across-exec 0 /bin/true\n" +
         std::string(whole ? "== end\n" : "");
}

TEST(Account, EveryOriginHasItsGroupAndTheCountsAddUpToTheOpenTotal) {
  stacktally_run::Process p;
  p.groups = parse_record_file(account_record(true));
  // Nothing but the groups was set on the process, so the account is worked out from what
  // parse_record_file put among them. Replacing or filtering the groups therefore also changes
  // what account() can report.
  stacktally_run::Account account = p.account();
  EXPECT_TRUE(account.present);
  EXPECT_TRUE(account.whole);
  EXPECT_TRUE(account.complete);
  EXPECT_EQ(account.open, 9);
  EXPECT_EQ(account.beyond, 1);
  EXPECT_EQ(account.forgotten, 3);
  ASSERT_EQ(account.own.size(), 2u);
  // The record lists 257 first; the account gives them in ascending order.
  EXPECT_EQ(account.own[0], (std::pair<int, std::string>{256, "libunwind.so.8"}));
  // The recorded stacks, the unseen one, and by default nothing inherited.
  EXPECT_EQ(p.descriptors(), 3);
  // Passing true adds the origins that the default leaves out: 2 recorded and 1 unseen make 3, and
  // with 3 standard, 1 inherited and 2 from the parent the sum is 9.
  EXPECT_EQ(p.descriptors(true), 9);
  EXPECT_EQ(p.count_of("standard"), 3);
  EXPECT_EQ(p.count_of("inherited"), 1);
  // One from-parent stack group, and a group for the one without a stack.
  EXPECT_EQ(p.count_of("from-parent"), 2);
  int from_parent_groups = 0;
  // The comparison counts as 0 or 1. The record states 2 from-parent descriptors and a stack for 1
  // of them, so the remaining 2 - 1 = 1 gets a group of its own without frames.
  for (const Group& g : p.groups) from_parent_groups += g.origin == "from-parent";
  EXPECT_EQ(from_parent_groups, 2);
}

TEST(Account, RecordWithoutOneReadsAsBefore) {
  stacktally_run::Process p;
  p.groups = parse_record_file(block(2, {"a+1", "b+2"}));
  // Without lines that start with "==" there is no account, and the descriptor count is the plain
  // sum of the stack blocks.
  EXPECT_FALSE(p.account().present);
  EXPECT_EQ(p.descriptors(), 2);
}

// Makes a report with a single process out of record text. The groups are sorted here because the
// tests expect numbered stacks with the largest first. The pid 7 is fixed, and the expected texts
// of the callers contain it.
stacktally_run::Report report_of(const std::string& record, bool show_all) {
  stacktally_run::Report report;
  report.program = "prog";
  report.when = "exit";
  report.finished = true;
  report.show_all = show_all;
  stacktally_run::Process p;
  p.pid = 7;
  p.record_file = "/d/track_u0_p7";
  p.groups = parse_record_file(record);
  stacktally_run::sort_by_count(p.groups);
  report.processes.push_back(p);
  return report;
}

TEST(Account, TextSumsUpWhatIsNotTheProgramsOwnInOneLine) {
  std::string text = stacktally_run::render_text(report_of(account_record(true), false), 10);
  // Three descriptors but one code path: two share the recorded stack, and the third was not seen
  // being made, so it adds to the count but has no path.
  EXPECT_NE(text.find("process 7: 3 descriptors left open, made along 1 code path\n"), std::string::npos) << text;
  EXPECT_NE(text.find("1 descriptor, received or made where no stack could be recorded"), std::string::npos) << text;
  EXPECT_NE(text.find("  also open, not shown: 3 standard (0-2), 1 inherited when the program started, "
                      "2 held from its parent\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  not counted: 2 descriptors of the probe and the tracker: 256 (libunwind.so.8), "
                      "257 (libunwind.so.8)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("1 of them lies beyond the tracked range"), std::string::npos) << text;
  // The group from the parent does have a stack, but it is reduced to a number in the "also open"
  // line. A frame of it in the text would mean that the group was listed after all.
  EXPECT_EQ(text.find("parent_open"), std::string::npos) << text;
  EXPECT_EQ(text.find("cut short"), std::string::npos) << text;
}

TEST(Account, ShowAllBringsTheRestBackAsGroups) {
  stacktally_run::Report report = report_of(account_record(true), true);
  std::string text = stacktally_run::render_text(report, 10);
  // With show_all set on the report, the heading counts all 9 open descriptors, and the line that
  // sums up hidden ones disappears because nothing is hidden now.
  EXPECT_NE(text.find("process 7: 9 descriptors left open"), std::string::npos) << text;
  EXPECT_NE(text.find("1 descriptor held from its parent, made by:\n      0: parent_open+3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("3 descriptors, standard (0-2)\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("also open, not shown"), std::string::npos) << text;
  std::string json = stacktally_run::render_json(report, 10);
  // What counts as its own, as without --show-all: the groups listed are more.
  EXPECT_NE(json.find("\"descriptors\":3,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"origin\":\"from-parent\""), std::string::npos) << json;
}

TEST(Account, CutAccountSaysSo) {
  // The two records differ only in the final "== end" line. The account header still says
  // complete=1, so it takes the missing end line to turn the JSON value to false.
  stacktally_run::Report report = report_of(account_record(false), false);
  EXPECT_NE(stacktally_run::render_text(report, 10).find("the account was cut short"), std::string::npos);
  EXPECT_NE(stacktally_run::render_json(report, 10).find("\"complete\":false"), std::string::npos);
}


// ---- each group's descriptors ------------------------------------------------------

// A record file with the descriptor lines of every kind of group: stack blocks
// by their place, the account's own groups after them, and an origin's
// descriptors outside any group.
std::string described_record() {
  // Descriptor lines name their group by position: 0 and 1 are the two stack blocks, 2 is the
  // from-parent group of the account. Five descriptors are recorded but the blocks hold 3 + 1 = 4,
  // so number 12 belongs to no block and is listed under its origin's name. The last lines before
  // the end name a group 9 that does not exist, an unknown origin, and a number that is not one.
  return block(3, {"_Z4loadv+12", "main+40"}) + block(1, {"sock+1", "main+41"}) +
         "== account open=9 own=0 beyond=0 complete=1 forgotten=0 groups=2\n"
         "== origin standard 3\n== origin recorded 5\n== origin from-parent 1\n"
         "== group from-parent 1\n  0: parent_open+3\n  1: main+9\n"
         "== fds 0 3 4\n== fds 0 7\n"
         "== fd 0 3 /etc/hostname\n== fd 0 4 /tmp/a\\x0ab\\x5cc\n"
         "== fds 1 9\n== fd 1 9 AF_INET stream socket 127.0.0.1:1 <-> 127.0.0.1:2\n"
         "== fds 2 5\n== fd 2 5 pipe inode 7 (read end)\n"
         "== fds recorded 12\n"
         "== fds standard 0 1 2\n== fd standard 1 character device /dev/null\n"
         "== fds 9 100\n== fds nonsense 1\n== fd 0 x\n"
         "== end\n";
}

// Finds a group by origin and by the symbol of its innermost frame. An empty frame0 asks for the
// group without frames, which tells an origin's leftover group from one with a stack. The stack
// blocks ahead of the account have an empty origin. The result points into the vector passed in,
// so that vector must outlive it and stay unchanged.
const Group* group_with(const std::vector<Group>& groups, const std::string& origin,
                        const std::string& frame0 = "") {
  for (const Group& g : groups) {
    if (g.origin != origin) continue;
    if (frame0.empty() ? g.frames.empty() : !g.frames.empty() && g.frames[0].symbol == frame0) return &g;
  }
  // Null means that no group fits; the caller has to check before using the pointer.
  return nullptr;
}

// One expected group: origin and frame0 are the search keys for group_with, fds and described what
// the group should hold. The described list may be shorter than fds, since a number can be known
// without a description.
struct FdLinesCase {
  const char* name;
  std::string origin;
  std::string frame0;
  std::vector<int> fds;
  std::vector<std::pair<int, std::string>> described;
};

// googletest finds this function by argument-dependent lookup when it prints a parameter. Without
// it, the struct would be shown as raw bytes.
void PrintTo(const FdLinesCase& c, std::ostream* os) { *os << c.name; }

class FdLines : public testing::TestWithParam<FdLinesCase> {};

TEST_P(FdLines, ReachTheirGroup) {
  const FdLinesCase& c = GetParam();
  // Kept in a named variable because g points into it; calling group_with on the temporary result
  // would leave a dangling pointer.
  const std::vector<Group> groups = parse_record_file(described_record());
  const Group* g = group_with(groups, c.origin, c.frame0);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->fds, c.fds);
  std::vector<std::pair<int, std::string>> described;
  // Copied into pairs, which can be compared with the table's list in one step and which
  // googletest can print when they differ.
  for (const auto& d : g->described) described.emplace_back(d.fd, d.what);
  EXPECT_EQ(described, c.described);
}

// The name field becomes part of the test name, where googletest allows only letters, digits and
// underscores. Names in this table must keep to that and be unique, unlike the phrases in the
// tables that are looped over inside one test.
INSTANTIATE_TEST_SUITE_P(
    Report, FdLines,
    testing::Values(
        // Two lines of numbers add up; an escaped newline and backslash come back.
        FdLinesCase{"FirstBlockOverTwoLines", "", "_Z4loadv", {3, 4, 7},
                    {{3, "/etc/hostname"}, {4, "/tmp/a\nb\\c"}}},
        FdLinesCase{"SecondBlock", "", "sock", {9}, {{9, "AF_INET stream socket 127.0.0.1:1 <-> 127.0.0.1:2"}}},
        FdLinesCase{"AccountGroupCountsAmongTheBlocks", "from-parent", "parent_open", {5},
                    {{5, "pipe inode 7 (read end)"}}},
        FdLinesCase{"RecordedOutsideAnyGroup", "recorded", "", {12}, {}},
        FdLinesCase{"StandardOutsideAnyGroup", "standard", "", {0, 1, 2}, {{1, "character device /dev/null"}}}),
    [](const testing::TestParamInfo<FdLinesCase>& info) { return info.param.name; });

// A line for a group the file does not have, or a malformed one, changes
// nothing else: the groups and their counts are as without it.
TEST(FdLinesOther, LinesForNoGroupAreDropped) {
  const std::vector<Group> groups = parse_record_file(described_record());
  int total = 0;
  for (const Group& g : groups)
    if (g.origin != "account" && g.origin != "end") total += g.count;
  // The groups with origin "account" and "end" are markers and hold no descriptors to sum up. The
  // others give 3 + 1 from the blocks, 1 from the parent, 3 standard and 1 recorded outside a
  // block, which is the 9 of the account.
  EXPECT_EQ(total, 9);
  for (const Group& g : groups) EXPECT_EQ(std::count(g.fds.begin(), g.fds.end(), 100), 0);
}

TEST(FdLinesOther, FoldingRunsAndTheRest) {
  using stacktally_run::fold_fds;
  EXPECT_EQ(fold_fds({3, 5, 6, 7, 8, 9, 12}), "3, 5-9, 12");
  // The second argument is the number of descriptors that are counted but have no known number. It
  // is added in brackets, and stands alone when the list is empty.
  EXPECT_EQ(fold_fds({3}, 4), "3 (4 more)");
  EXPECT_EQ(fold_fds({}, 2), "(2 more)");
  // Eight runs, then the count of what is left.
  EXPECT_EQ(fold_fds({1, 3, 5, 7, 9, 11, 13, 15, 17, 18, 19}), "1, 3, 5, 7, 9, 11, 13, 15 (3 more)");
}

TEST(FdLinesOther, TextShowsThemUnderTheHeadingAndFoldsTheRest) {
  Group g;
  g.count = 25;
  g.frames.push_back({"f", 1, "", {}});
  // Twenty numbers, 3 to 22, against a count of 25: the difference is the "5 more" in the expected
  // text. Of the twenty, 3, 10 and 11 have a description and get their own line, which leaves 4-9
  // and 12-22 to be folded.
  for (int fd = 3; fd < 23; ++fd) g.fds.push_back(fd);
  g.described = {{3, "/etc/hostname"}, {10, "pipe inode 5 (write end)"}, {11, "name\twith a tab"}};
  stacktally_run::Report report = report_of(block(1, {"a+1", "b+2"}), false);
  // Replaces the parsed groups with the one built by hand. The record given to report_of is there
  // only to obtain a filled-in report.
  report.processes[0].groups = {g};
  const std::string text = stacktally_run::render_text(report, 10);
  // Shown numbers are padded to the width of the longest, so the descriptions line up. The tab in
  // the third description is written as \x09, which keeps it from disturbing that layout.
  EXPECT_NE(text.find("  #1  25 descriptors, made by:\n"
                      "      3   /etc/hostname\n"
                      "      10  pipe inode 5 (write end)\n"
                      "      11  name\\x09with a tab\n"
                      "      and 4-9, 12-22 (5 more)\n"
                      "      0: f+1\n"),
            std::string::npos)
      << text;
  // Numbers without what they are (a process killed before it could dump).
  report.processes[0].groups[0].described.clear();
  // With no descriptions left, the numbers go on one line under the heading, folded to 3-22, and
  // the 5 unknown ones are still counted.
  EXPECT_NE(stacktally_run::render_text(report, 10).find("      descriptors 3-22 (5 more)\n      0: f+1\n"),
            std::string::npos);
}

// The other end of a pipe, held by another process of the report, by the same
// process, by both, or by no one the report knows.
TEST(FdLinesOther, PipeEndsNameWhoHoldsTheOtherEnd) {
  auto process = [](pid_t pid, const std::string& command, std::vector<stacktally_run::DescribedFd> fds) {
    stacktally_run::Process p;
    p.pid = pid;
    p.command = command;
    Group g;
    // Must come before the move in the next statement: afterwards the vector's size can no longer
    // be relied on.
    g.count = static_cast<int>(fds.size());
    g.described = std::move(fds);
    p.groups.push_back(g);
    return p;
  };
  stacktally_run::Report report;
  report.processes = {
      process(10, "/bin/sh -c x", {{4, "pipe inode 77 (write end)"}, {5, "pipe inode 77 (read end)"},
                                   {6, "pipe inode 88 (write end)"}, {7, "pipe inode 99 (read end)"}}),
      process(11, "/usr/bin/cat", {{0, "pipe inode 77 (read end)"}, {3, "pipe inode 99 (read-write)"}}),
      process(12, "wc -l", {{0, "pipe inode 77 (read end)"}, {1, "pipe inode 770 (write end)"}})};
  // Changes the descriptions in place, so it needs the processes of the report to be filled in
  // first. It matches pipes by inode number across all of them.
  stacktally_run::name_pipe_ends(report);
  const auto& sh = report.processes[0].groups[0].described;
  // The process itself comes first, with the descriptor number of its other end, followed by the
  // other processes with pid and program name. The name is the file name of the command's first
  // word, so "/usr/bin/cat" becomes cat and "wc -l" becomes wc.
  EXPECT_EQ(sh[0].what,
            "pipe inode 77 (write end), read end held by this process (5), process 11 (cat) and process 12 (wc)");
  EXPECT_EQ(sh[1].what, "pipe inode 77 (read end), write end held by this process (4)");
  EXPECT_EQ(sh[2].what, "pipe inode 88 (write end)");  // no reader known
  // Process 11 holds this pipe for both reading and writing, and that counts as holding the write
  // end.
  EXPECT_EQ(sh[3].what, "pipe inode 99 (read end), write end held by process 11 (cat)");
  EXPECT_EQ(report.processes[1].groups[0].described[0].what,
            "pipe inode 77 (read end), write end held by process 10 (sh)");
  // Both ends at once: no other end to name.
  EXPECT_EQ(report.processes[1].groups[0].described[1].what, "pipe inode 99 (read-write)");
  // Inode 770 begins with the digits of 77. Comparing by prefix instead of by the whole number
  // would wrongly connect this write end with the readers of 77.
  EXPECT_EQ(report.processes[2].groups[0].described[1].what, "pipe inode 770 (write end)");
}

// ---- CI mode ------------------------------------------------------------------

struct GlobCase {
  const char* pattern;
  const char* text;
  bool matches;
};

TEST(Glob, StarAndQuestionMarkOnlyEveryOtherCharacterIsItself) {
  const GlobCase cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "loader::load_config(char const*, loader::Config&)", true},
      {"load_config", "load_config", true},
      {"load_config", "load_config2", false},  // the whole name, not a part
      {"*load*", "loader::load_config", true},
      {"*/libuv.so*", "/usr/lib/x86_64-linux-gnu/libuv.so.1.0.0", true},
      {"*/libuv.so*", "libuv.so.1", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*a*b*c", "xxaxxbxxbxc", true},  // a star gives back what a later part needs
      {"*a*b*c", "xxaxxbxxbx", false},
      // Demangled names hold brackets: they are plain characters.
      {"f[abi:cxx11]()", "f[abi:cxx11]()", true},
      {"f[ab]", "fa", false},
      {"**", "x", true},
  };
  for (const GlobCase& c : cases)
    EXPECT_EQ(stacktally_run::glob_match(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

std::vector<stacktally_run::Frame> frames_of(const std::vector<std::string>& lines) {
  std::vector<stacktally_run::Frame> frames;
  for (const std::string& line : lines) {
    stacktally_run::Frame frame;
    const size_t at = line.find('@');  // "symbol@object"
    // Without an '@', find returns npos and substr takes the whole line as the symbol. A line that
    // starts with '@' gives an empty symbol with an object, like the libc frame in the tests
    // below.
    frame.symbol = line.substr(0, at);
    if (at != std::string::npos) frame.object = line.substr(at + 1);
    frames.push_back(frame);
  }
  return frames;
}

// Parses text that should hold exactly one entry. It uses EXPECT because the ASSERT macros return
// without a value and so cannot be used in a function that returns one. The empty entry at the end
// avoids indexing into an empty vector after a failed parse.
stacktally_run::Suppression only_entry(const std::string& text) {
  std::vector<stacktally_run::Suppression> entries;
  std::string error;
  EXPECT_TRUE(stacktally_run::parse_suppressions(text, "t.supp", entries, error)) << error;
  EXPECT_EQ(entries.size(), 1u);
  return entries.empty() ? stacktally_run::Suppression{} : entries[0];
}

struct MatchCase {
  const char* name;
  const char* entry;
  std::vector<std::string> frames;
  bool matches;
};

TEST(Suppression, MatchesFromFrameZeroWithAnyFramesWhereItSaysSo) {
  const std::vector<std::string> stack = {"_Z4openv", "_ZN6loader11load_configEPKc", "main@/bin/p",
                                          "@/lib/libc.so.6", "_start"};
  // An entry matches from frame 0 on and may stop before the stack ends, as "prefix" shows with
  // two lines for five frames. In "longer than the stack" the "..." can move _start to the last
  // frame, but then nothing is left for the final fun:*. Frame 0 has no object, so not even obj:*
  // fits it. The leak: form looks for its text in the names and objects of all frames.
  const MatchCase cases[] = {
      {"prefix", "{\n n\n fun:open()\n fun:loader::load_config*\n}\n", stack, true},
      {"mangled", "{\n n\n fun:_Z4openv\n}\n", stack, true},
      {"not frame 0", "{\n n\n fun:main\n}\n", stack, false},
      {"any frames first", "{\n n\n ...\n fun:main\n}\n", stack, true},
      {"any frames between", "{\n n\n fun:open*\n ...\n obj:*/libc.so*\n fun:_start\n}\n", stack, true},
      {"any frames at the end", "{\n n\n fun:open()\n ...\n}\n", stack, true},
      {"longer than the stack", "{\n n\n ...\n fun:_start\n fun:*\n}\n", stack, false},
      {"object glob", "{\n n\n fun:*\n fun:*\n obj:/bin/*\n}\n", stack, true},
      {"object unknown", "{\n n\n obj:*\n}\n", stack, false},
      {"a frame too many", "{\n n\n fun:*\n fun:*\n fun:*\n fun:*\n fun:*\n fun:*\n}\n", stack, false},
      {"leak: anywhere", "leak:load_conf", stack, true},
      {"leak: an object", "leak:libc.so", stack, true},
      {"leak: none", "leak:uv_loop", stack, false},
      {"empty stack, any frames", "{\n n\n ...\n}\n", {}, true},
      {"empty stack, a function", "{\n n\n fun:*\n}\n", {}, false},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(stacktally_run::suppression_matches(only_entry(c.entry), frames_of(c.frames)), c.matches)
        << c.name;
  }
}

// An inlined function is matched as the frame's own.
TEST(Suppression, InlinedFunctionOfAFrameMatches) {
  std::vector<stacktally_run::Frame> frames = frames_of({"main"});
  // The source list runs from the innermost function outward: count_rows was inlined into main,
  // and the frame's own symbol is main. The entry names only count_rows and still matches at frame
  // 0.
  frames[0].source = {{"_Z10count_rowsv", "sq.c", 10}, {"main", "sq.c", 20}};
  EXPECT_TRUE(stacktally_run::suppression_matches(only_entry("{\n n\n fun:count_rows()\n}\n"), frames));
}

struct BadFileCase {
  const char* text;
  const char* error;
};

TEST(Suppression, BadFilesSayWhereAndWhat) {
  const BadFileCase cases[] = {
      {"fun:main\n", "t.supp:1: expected '{' to open an entry, or a leak: line, not 'fun:main'"},
      {"# c\n\n{\n}\n", "t.supp:4: the entry opened at line 3 has no name"},
      {"{\n n\n}\n", "t.supp:3: the entry 'n' has no frame line (fun:, obj:, src: or ...)"},
      {"{\n n\n fun:\n}\n", "t.supp:3: fun: wants a glob"},
      {"{\n n\n fun:a\n {\n", "t.supp:4: '{' inside the entry opened at line 1"},
      {"{\n n\n fun:a\n", "t.supp:3: the entry opened at line 1 is not closed"},
      {"{\n n\n fun:a\n\n# end\n", "t.supp:3: the entry opened at line 1 is not closed"},
      {"{\n n\n fun:a", "t.supp:3: the entry opened at line 1 is not closed"},
      {"{\n n\n fun:a\n stacktally:fd\n}\n", "t.supp:4: expected fun:GLOB, obj:GLOB, src:GLOB, ... or '}', not 'stacktally:fd'"},
      {"{\n n\n Memcheck:Leak\n fun:a\n}\n", "t.supp:3: expected fun:GLOB, obj:GLOB, src:GLOB, ... or '}', not 'Memcheck:Leak'"},
      {"leak:\n", "t.supp:1: leak: wants a glob"},
      {"{\n n\n unseen:\n}\n", "t.supp:3: unseen: wants a glob"},
      {"{\n n\n fun:a\n unseen:*\n}\n", "t.supp:5: the entry 'n' mixes unseen: with other lines"},
  };
  for (const BadFileCase& c : cases) {
    std::vector<stacktally_run::Suppression> entries;
    std::string error;
    EXPECT_FALSE(stacktally_run::parse_suppressions(c.text, "t.supp", entries, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    // After an error the caller gets no entries, so a broken file cannot be half applied.
    EXPECT_TRUE(entries.empty());
  }
}

TEST(Suppression, CommentsBlankLinesAndCarriageReturnsAreSkipped) {
  std::vector<stacktally_run::Suppression> entries;
  std::string error;
  ASSERT_TRUE(stacktally_run::parse_suppressions(
      "# head\r\n\r\n{\r\n  first one\r\n  stacktally:fd\r\n  # inside\r\n  fun:a\r\n}\r\nleak:b\n", "t.supp",
      entries, error))
      << error;
  // The name loses its indentation and carriage return but keeps the inner space. Neither the
  // stacktally:fd line nor the comment inside the braces becomes a frame. A leak: line has no name
  // of its own and uses its whole text as one.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "first one");
  ASSERT_EQ(entries[0].frames.size(), 1u);
  EXPECT_EQ(entries[0].frames[0].glob, "a");
  EXPECT_EQ(entries[1].name, "leak:b");
}

// Only the process's own doing is suppressed; each entry's take is counted.
TEST(Suppression, AppliesToOwnGroupsAndCountsByEntry) {
  stacktally_run::Process process;
  process.command = "/usr/bin/make -j2";
  process.groups = parse_record_file(block(4, {"_Z1av+1", "main+2"}) + block(2, {"b+1", "main+2"}) +
                                     block(1, {"c+1", "main+2"}) + "== account open=10 own=0 beyond=0 complete=1 forgotten=0 groups=3\n"
                                     "== group from-parent 3\n  0: a+1\n  1: main+2\n== end\n");
  // The order of the entries decides who is credited. The stack of a and main fits both, since
  // by-main accepts any function called from main, but by-a comes first and takes its 4. That
  // leaves b and c for by-main: 2 + 1 = 3 descriptors in 2 groups. The from-parent stack would fit
  // by-main too and is kept because of its origin.
  std::vector<stacktally_run::Suppression> entries = {only_entry("{\n by-a\n fun:a()\n}\n"),
                                                      only_entry("{\n by-main\n fun:*\n fun:main\n}\n")};
  stacktally_run::apply_suppressions(entries, process);
  ASSERT_EQ(process.suppressed.size(), 2u);
  EXPECT_EQ(process.suppressed[0].name, "by-a");
  EXPECT_EQ(process.suppressed[0].descriptors, 4);
  EXPECT_EQ(process.suppressed[1].name, "by-main");
  EXPECT_EQ(process.suppressed[1].descriptors, 3);
  EXPECT_EQ(process.suppressed[1].groups, 2);
  EXPECT_EQ(process.descriptors(), 0);
  EXPECT_EQ(process.count_of("from-parent"), 3);  // not the process's own: kept
}

// A descriptor the C library made where no stack is recorded is taken by what
// it is; the same kind of descriptor made with a stack is the program's, and
// stays, as does an unseen one that the entry does not describe.
TEST(Suppression, UnseenEntryTakesOnlyStacklessDescriptorsItDescribes) {
  stacktally_run::Process process;
  // Descriptors 5 and 3 have the same description, but 5 was made with a recorded stack and 3 was
  // not. Descriptor 4 has no stack either but is a different kind of file. Only 3 should be taken.
  process.groups = parse_record_file(
      block(1, {"connect_log+1", "main+2"}) +
      "== account open=3 own=0 beyond=0 complete=1 forgotten=0 groups=2\n"
      "== fds 0 5\n== fd 0 5 AF_UNIX datagram socket unnamed <-> /dev/log\n"
      "== group unseen 2\n== fds 1 3 4\n"
      "== fd 1 3 AF_UNIX datagram socket unnamed <-> /dev/log\n== fd 1 4 /etc/hosts\n== end\n");
  ASSERT_EQ(process.descriptors(), 3);
  const stacktally_run::Suppression entry =
      only_entry("{\n syslog\n stacktally:fd\n unseen:AF_UNIX datagram socket * <-> /dev/log\n}\n");
  // An entry with an unseen: line has no frames to compare, and must not be read as one that
  // matches every stack.
  EXPECT_FALSE(stacktally_run::suppression_matches(entry, process.groups[0].frames));
  stacktally_run::apply_suppressions({entry}, process);
  ASSERT_EQ(process.suppressed.size(), 1u);
  EXPECT_EQ(process.suppressed[0].descriptors, 1);
  EXPECT_EQ(process.suppressed[0].groups, 1);
  EXPECT_EQ(process.descriptors(), 2);
  for (const Group& g : process.groups)
    if (g.origin == "unseen") {
      // The group is reduced rather than removed: descriptor 3 is gone from it and 4 remains, so
      // two descriptors are left in total, 5 and 4.
      EXPECT_EQ(g.fds, std::vector<int>{4});
    }
}

TEST(Suppression, GeneratedEntryParsesAndMatchesItsOwnStackOnly) {
  std::vector<Group> groups = parse_record_file(block(2, {"_ZN3net7acquireEv+5", "+77", "main+9"}));
  ASSERT_EQ(groups.size(), 1u);
  // The second frame has no symbol, so the generated entry can only refer to it by its object.
  // That is why its line is written with obj: instead of fun:.
  groups[0].frames[1].object = "/lib/libc.so.6";
  stacktally_run::Process process;
  process.command = "/srv/bin/server --port 1";
  // The name is made of the program's file name and the number passed in, here "server" and 1. The
  // functions are written with their mangled symbols, which the parser's matching accepts as well
  // as demangled names.
  const std::string entry = stacktally_run::suppression_entry(groups[0], stacktally_run::suppression_name(process, 1));
  EXPECT_EQ(entry, "{\n   server-leak-1\n   stacktally:fd\n   fun:_ZN3net7acquireEv\n   obj:/lib/libc.so.6\n"
                   "   fun:main\n}\n");
  const stacktally_run::Suppression parsed = only_entry(entry);
  EXPECT_TRUE(stacktally_run::suppression_matches(parsed, groups[0].frames));
  // A copy that differs in frame 0 alone, to show that the generated entry is specific to the
  // function that made the descriptor and does not cover its neighbours with the same callers.
  std::vector<stacktally_run::Frame> other = groups[0].frames;
  other[0].symbol = "_ZN3net7releaseEv";
  EXPECT_FALSE(stacktally_run::suppression_matches(parsed, other));
}

struct Utf8Case {
  const char* name;
  std::string text;
  std::string escaped;
};

TEST(Json, EscapedTextIsAlwaysValidUtf8) {
  const Utf8Case cases[] = {
      {"ascii", "plain /x", "plain /x"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"controls", std::string("\n\t\x01\x1f\x7f", 5), "\\n\\t\\u0001\\u001f\\u007f"},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"a lone byte", "caf\xe9", "caf\\udce9"},
      {"a stray continuation", "\x80x", "\\udc80x"},
      {"overlong slash", "\xc0\xaf", "\\udcc0\\udcaf"},
      {"overlong three bytes", "\xe0\x80\xaf", "\\udce0\\udc80\\udcaf"},
      {"an encoded surrogate", "\xed\xa0\x80", "\\udced\\udca0\\udc80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\udcf4\\udc90\\udc80\\udc80"},
      {"cut at the end", "ok\xe2\x82", "ok\\udce2\\udc82"},
      {"cut before ascii", "\xe2\x82x", "\\udce2\\udc82x"},
      {"never a lead byte", "\xff\xfe", "\\udcff\\udcfe"},
  };
  for (const Utf8Case& c : cases) EXPECT_EQ(stacktally_run::json_escape(c.text), c.escaped) << c.name;
}

TEST(Json, ReportSaysItsVersionTheArgumentsAndWhatTopLeftOut) {
  stacktally_run::Report report;
  report.program = "p";
  report.when = "exit";
  report.finished = true;
  // An argument with a space and an empty one: both must remain separate array elements, which the
  // joined command string could not show.
  report.argv = {"p", "a b", ""};
  stacktally_run::Process process;
  process.pid = 7;
  process.command = "p a b ";
  process.groups = parse_record_file(block(5, {"a+1", "main+1"}) + block(3, {"b+1", "main+1"}) +
                                     block(2, {"c+1", "main+1"}));
  report.processes.push_back(process);
  const std::string json = stacktally_run::render_json(report, 1);
  // rfind with position 0 can only match at the very start, which makes this a test for the
  // beginning of the output and fixes the order of the first keys.
  EXPECT_EQ(json.rfind("{\"version\":1,\"program\":\"p\",\"argv\":[\"p\",\"a b\",\"\"],", 0), 0u) << json;
  EXPECT_NE(json.find("\"stack_count\":3,\"stacks_left_out\":2,\"descriptors_left_out\":5,"), std::string::npos)
      << json;
  // Empty lists are written as [] and an unknown object as null, so a reader finds the same keys
  // whether or not there is something to say.
  EXPECT_NE(json.find("\"fds\":[],\"described\":[],\"frames\":[{\"name\":\"a\",\"symbol\":\"a\",\"offset\":1,"
                      "\"object\":null,\"source\":[]}"),
            std::string::npos)
      << json;
}

TEST(Folded, OutermostFirstWeightedAndEveryGroupOnce) {
  stacktally_run::Report report;
  stacktally_run::Process process;
  process.pid = 7;
  process.command = "/usr/bin/srv -x";
  process.groups = parse_record_file(
      block(5, {"_ZN6loader4loadEv+1", "+9", "main+2"}) + block(2, {"odd;name+1", "main+2"}) +
      "== account open=12 own=0 beyond=0 complete=1 forgotten=0 groups=2\n== origin unseen 1\n"
      "== origin standard 3\n== end\n");
  // These edits use the positions from the record file, so they have to happen before
  // sort_by_count may reorder the groups.
  process.groups[0].frames[1].object = "/lib/libc.so.6";
  // An inlined frame: its functions come outermost first.
  process.groups[1].frames[1].source = {{"_Z6inner2v", "a.c", 3}, {"main", "a.c", 9}};
  stacktally_run::sort_by_count(process.groups);
  report.processes.push_back(process);
  // Each line begins with the program name and runs from the outermost frame to the innermost, the
  // reverse of the record. A frame without a symbol is shown as its object's file name in
  // brackets. The semicolon separates frames in this format, so the one inside "odd;name" becomes
  // a colon. The 3 standard descriptors get no line.
  EXPECT_EQ(stacktally_run::render_folded(report),
            "srv;main;[libc.so.6];loader::load() 5\n"
            "srv;main;inner2();odd:name 2\n"
            "srv;[unseen] 1\n");
}

// The kept pids are listed in report order, so a case also checks that selecting does not
// rearrange the processes.
struct SelectCase {
  const char* name;
  stacktally_run::Selection selection;
  std::vector<pid_t> kept;
};

TEST(Selection, ByProgramNameAndTop) {
  auto process = [](pid_t pid, const char* command) {
    stacktally_run::Process p;
    p.pid = pid;
    p.command = command;
    return p;
  };
  // Process 2 runs sh with "make" as an argument: it is not kept by the pattern "make" and not
  // dropped because of it. When both lists are given, a process has to fit the first and must not
  // fit the second, so "*" with "cc1" ignored leaves 1, 2 and 3.
  const SelectCase cases[] = {
      {"all", {{}, {}, false, 1}, {1, 2, 3, 4}},
      {"no children", {{}, {}, true, 1}, {1}},
      {"only", {{"make"}, {}, false, 1}, {1, 3}},
      {"only, any of two", {{"cc*", "sh"}, {}, false, 1}, {2, 4}},
      {"ignore", {{}, {"sh", "make"}, false, 1}, {4}},
      {"only and ignore", {{"*"}, {"cc1"}, false, 1}, {1, 2, 3}},
      {"no children, only another name", {{"sh"}, {}, true, 1}, {}},
      // The name is the first word's file name, not the whole line.
      {"not the arguments", {{"*-j4*"}, {}, false, 1}, {}},
  };
  for (const SelectCase& c : cases) {
    // Built anew for each case because select_processes removes processes from the report it is
    // given.
    stacktally_run::Report report;
    report.processes = {process(1, "/usr/bin/make -j4"), process(2, "sh -c make"), process(3, "make"),
                        process(4, "/usr/lib/gcc/cc1 x.c")};
    stacktally_run::select_processes(c.selection, report);
    std::vector<pid_t> kept;
    for (const stacktally_run::Process& p : report.processes) kept.push_back(p.pid);
    EXPECT_EQ(kept, c.kept) << c.name;
    // What was removed is counted in the report: with four processes at the start and two kept,
    // two are left out.
    EXPECT_EQ(report.processes_left_out, static_cast<int>(4 - c.kept.size())) << c.name;
  }
}

}  // namespace
