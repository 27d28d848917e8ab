// Reading record files and ordering the report.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report.h"

namespace {

using stacktally_run::Group;
using stacktally_run::parse_record_file;

std::string block(int count, const std::vector<std::string>& frames) {
  std::string text = std::to_string(count) + " bts allocated by:\n";
  for (size_t j = 0; j < frames.size(); ++j) text += "  " + std::to_string(j) + ": " + frames[j] + "\n";
  return text;
}

TEST(RecordFile, ReadsEveryBlockWithItsFrames) {
  std::vector<Group> groups =
      parse_record_file(block(3, {"_Z4loadv+12", "main+40"}) + block(1, {"+7", "_start+33"}));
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

TEST(RecordFile, NameWithPlusSignsKeepsThemAndOffsetIsAfterTheLast) {
  std::vector<Group> groups = parse_record_file(block(1, {"operator+(a, b)+99", "x+1"}));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].frames[0].symbol, "operator+(a, b)");
  EXPECT_EQ(groups[0].frames[0].offset, 99u);
}

TEST(RecordFile, LargestOffsetIsRead) {
  std::vector<Group> groups = parse_record_file(block(1, {"f+18446744073709551615", "g+0"}));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].frames[0].offset, 18446744073709551615u);
}

// A block of 4096 bytes or more was written as 4095 bytes and a zero byte; the
// next block starts right after it.
TEST(RecordFile, CutBlockDropsItsPartialLineAndTheNextBlockFollows) {
  std::string big = block(2, std::vector<std::string>(64, std::string(80, 'n') + "+123456"));
  ASSERT_GT(big.size(), 4096u);
  std::string cut = big.substr(0, 4095) + std::string(1, '\0');
  std::vector<Group> groups = parse_record_file(cut + block(5, {"after+1", "main+2"}));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_TRUE(groups[0].cut);
  EXPECT_EQ(groups[0].count, 2);
  // Each frame line is 2 + digits + 2 + 80 + 7 + 1 bytes; only whole ones count.
  size_t whole = 0, at = big.find('\n') + 1;
  for (size_t end; (end = big.find('\n', at)) != std::string::npos && end < 4095; at = end + 1) ++whole;
  EXPECT_EQ(groups[0].frames.size(), whole);
  for (const auto& frame : groups[0].frames) EXPECT_EQ(frame.offset, 123456u);
  EXPECT_EQ(groups[1].count, 5);
  EXPECT_EQ(groups[1].frames[0].symbol, "after");
}

TEST(RecordFile, TextThatIsNotARecordIsSkipped) {
  std::vector<Group> groups = parse_record_file(
      "garbage\n  0: before+1\n-4 bts allocated by:\n" + block(2, {"a+1", "b+2"}) + "  9: tail");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].count, 2);
  EXPECT_EQ(groups[0].frames.size(), 2u);  // the unterminated last line is not a frame
}

TEST(Report, SortsByCountMostFirstAndKeepsTheDumpOrderOfTies) {
  std::vector<Group> groups =
      parse_record_file(block(1, {"a+1", "x+0"}) + block(4, {"b+1", "x+0"}) +
                        block(1, {"c+1", "x+0"}) + block(4, {"d+1", "x+0"}));
  stacktally_run::sort_by_count(groups);
  std::string order;
  for (const auto& g : groups) order += g.frames[0].symbol;
  EXPECT_EQ(order, "bdac");
}

TEST(Report, SanitizerInterceptorsInFrontOfTheProgramAreDropped) {
  std::vector<Group> groups = parse_record_file(
      block(2, {"__interceptor_open+254", "__interceptor_open64+3", "load+45", "main+1"}) +
      block(1, {"__interceptor_pipe+1"}) + block(1, {"load+1", "__interceptor_x+2"}));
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
  EXPECT_EQ(stacktally_run::display_name("_Znot_really"), "_Znot_really");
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
  EXPECT_NE(json.find("\"descriptors\":8,\"stack_count\":3,\"stacks\":[{\"count\":5,"), std::string::npos)
      << json;
  EXPECT_EQ(json.back(), '\n');
}

// The probe's account after the stacks of the process's own descriptors.
std::string account_record(bool whole) {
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
  stacktally_run::Account account = p.account();
  EXPECT_TRUE(account.present);
  EXPECT_TRUE(account.whole);
  EXPECT_TRUE(account.complete);
  EXPECT_EQ(account.open, 9);
  EXPECT_EQ(account.beyond, 1);
  EXPECT_EQ(account.forgotten, 3);
  ASSERT_EQ(account.own.size(), 2u);
  EXPECT_EQ(account.own[0], (std::pair<int, std::string>{256, "libunwind.so.8"}));
  // The recorded stacks, the unseen one, and by default nothing inherited.
  EXPECT_EQ(p.descriptors(), 3);
  EXPECT_EQ(p.descriptors(true), 9);
  EXPECT_EQ(p.count_of("standard"), 3);
  EXPECT_EQ(p.count_of("inherited"), 1);
  // One from-parent stack group, and a group for the one without a stack.
  EXPECT_EQ(p.count_of("from-parent"), 2);
  int from_parent_groups = 0;
  for (const Group& g : p.groups) from_parent_groups += g.origin == "from-parent";
  EXPECT_EQ(from_parent_groups, 2);
}

TEST(Account, RecordWithoutOneReadsAsBefore) {
  stacktally_run::Process p;
  p.groups = parse_record_file(block(2, {"a+1", "b+2"}));
  EXPECT_FALSE(p.account().present);
  EXPECT_EQ(p.descriptors(), 2);
}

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
  EXPECT_NE(text.find("process 7: 3 descriptors left open, made along 1 code path\n"), std::string::npos) << text;
  EXPECT_NE(text.find("1 descriptor, received or made where no stack could be recorded"), std::string::npos) << text;
  EXPECT_NE(text.find("  also open, not shown: 3 standard (0-2), 1 inherited when the program started, "
                      "2 held from its parent\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  not counted: 2 descriptors of the probe and the tracker: 256 (libunwind.so.8), "
                      "257 (libunwind.so.8)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("1 of them lies beyond the tracked range"), std::string::npos) << text;
  EXPECT_EQ(text.find("parent_open"), std::string::npos) << text;
  EXPECT_EQ(text.find("cut short"), std::string::npos) << text;
}

TEST(Account, ShowAllBringsTheRestBackAsGroups) {
  stacktally_run::Report report = report_of(account_record(true), true);
  std::string text = stacktally_run::render_text(report, 10);
  EXPECT_NE(text.find("process 7: 9 descriptors left open"), std::string::npos) << text;
  EXPECT_NE(text.find("1 descriptor held from its parent, made by:\n      0: parent_open+3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("3 descriptors, standard (0-2)\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("also open, not shown"), std::string::npos) << text;
  std::string json = stacktally_run::render_json(report, 10);
  EXPECT_NE(json.find("\"descriptors\":9,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"origin\":\"from-parent\""), std::string::npos) << json;
}

TEST(Account, CutAccountSaysSo) {
  stacktally_run::Report report = report_of(account_record(false), false);
  EXPECT_NE(stacktally_run::render_text(report, 10).find("the account was cut short"), std::string::npos);
  EXPECT_NE(stacktally_run::render_json(report, 10).find("\"complete\":false"), std::string::npos);
}

}  // namespace
