// The compact final report: which processes get a section, and the line that
// counts the others.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compact.h"
#include "report.h"

namespace {

using stacktally_run::Process;
using stacktally_run::Report;

// Builds a record whose numbers agree with each other: the three standard descriptors are added to
// the leaked ones, so a count of 2 gives open=5, one stack of 2 and groups=1. A count of 0 leaves
// out the stack and gives open=3 and groups=0, a process with nothing leaked.
std::string leak_record(int count) {
  const std::string stack = count > 0 ? std::to_string(count) + " bts allocated by:\n  0: leaky+1\n  1: main+2\n" : "";
  return stack + "== account open=" + std::to_string(count + 3) +
         " own=0 beyond=0 complete=1 forgotten=0 groups=" + (count > 0 ? "1" : "0") +
         "\n== origin standard 3\n== end\n";
}

// The record text goes through parse_record_file, so these tests also depend on the parser. The
// record_file path is only a label here; this helper creates no such file.
Process process(int pid, const std::string& record) {
  Process p;
  p.pid = pid;
  p.command = "/bin/p" + std::to_string(pid);
  p.record_file = "/d/track_u0_p" + std::to_string(pid);
  p.groups = stacktally_run::parse_record_file(record);
  return p;
}

// The leading newline ties the match to the start of a line, so "processes" inside a sentence is
// not counted. A heading on the very first line of the text would be missed.
size_t sections(const std::string& text) {
  size_t n = 0;
  for (size_t at = text.find("\nprocess "); at != std::string::npos; at = text.find("\nprocess ", at + 1)) ++n;
  return n;
}

struct QuietCase {
  const char* name;
  Process process;
  bool says_something;
};

TEST(Compact, AProcessGetsASectionOnlyWithSomethingToSay) {
  Process running = process(5, leak_record(0));
  running.still_running = true;
  Process no_record;
  no_record.pid = 6;
  no_record.note = "the probe cannot enter it";
  Process suppressed = process(7, leak_record(0));
  suppressed.suppressed.push_back({"node-libuv-loop", 4, 3});
  // The last case differs from "only standard ones" in its record by beyond=1 alone, so that field
  // by itself must earn a section. The cut account stops after its first line and must get one
  // too, though it counts nothing open.
  const QuietCase cases[] = {
      {"leaked", process(1, leak_record(2)), true},
      {"closed everything", process(2, leak_record(0)), false},
      {"only standard ones", process(3, "== account open=3 own=0 beyond=0 complete=1 forgotten=0 groups=0\n"
                                        "== origin standard 3\n== end\n"), false},
      {"cut account", process(4, "== account open=0 own=0 beyond=0 complete=1 forgotten=0 groups=0\n"), true},
      {"still running", running, true},
      {"no record, no mirror", no_record, true},
      {"all suppressed", suppressed, false},
      {"beyond the range", process(8, "== account open=3 own=0 beyond=1 complete=1 forgotten=0 groups=0\n"
                                      "== origin standard 3\n== end\n"), true},
  };
  for (const QuietCase& c : cases)
    EXPECT_EQ(stacktally_run::has_something_to_say(c.process), c.says_something) << c.name;
}

TEST(Compact, FinalReportCountsTheQuietOnesInOneLine) {
  Report report;
  report.program = "bash";
  report.when = "exit";
  report.finished = true;
  report.processes.push_back(process(1, leak_record(1)));
  // Pids 2 to 41 are 40 quiet processes, which with the leaking pid 1 make 41.
  for (int pid = 2; pid <= 41; ++pid) report.processes.push_back(process(pid, leak_record(0)));
  // Index 5 is pid 6, a quiet one, so its suppressed descriptor shows up only in the parentheses
  // of the counting line.
  report.processes[5].suppressed.push_back({"bash-script-descriptor", 1, 1});
  std::string text = stacktally_run::render_text(report, 10);
  EXPECT_EQ(sections(text), 1u) << text;
  EXPECT_NE(text.find("\n40 other processes closed every descriptor they made (1 descriptor suppressed); "
                      "--show-all lists them\n"), std::string::npos) << text;

  report.show_all = true;
  EXPECT_EQ(sections(stacktally_run::render_text(report, 10)), 41u);
  EXPECT_EQ(stacktally_run::render_text(report, 10).find("other process"), std::string::npos);
  // Reset before the JSON is rendered, so its 41 entries do not come from show_all, and the later
  // checks get the counting line back.
  report.show_all = false;
  // JSON is for programs: every process, whatever it has to say.
  const std::string json = stacktally_run::render_json(report, 10);
  size_t pids = 0;
  for (size_t at = json.find("{\"pid\":"); at != std::string::npos; at = json.find("{\"pid\":", at + 1)) ++pids;
  EXPECT_EQ(pids, 41u);

  // Without pid 1, no process has a section, and the wording changes from "other" to "all".
  report.processes.erase(report.processes.begin());
  EXPECT_NE(stacktally_run::render_text(report, 10).find("\nall 40 processes closed every descriptor they made"),
            std::string::npos);
  // Only pid 2 stays, which tests the singular wording; with nothing suppressed, no parentheses
  // come before the semicolon.
  report.processes.resize(1);
  report.processes[0].suppressed.clear();
  EXPECT_NE(stacktally_run::render_text(report, 10).find("\nthe one process closed every descriptor it made; "
                                                         "--show-all lists it\n"),
            std::string::npos);
}

// A live report shows the state of every process, growth included.
TEST(Compact, LiveReportsKeepEverySection) {
  // Unlike the final report above, finished is not set here, so even these three quiet processes
  // keep their sections.
  Report report;
  report.program = "server";
  report.when = "signal";
  for (int pid = 1; pid <= 3; ++pid) report.processes.push_back(process(pid, leak_record(0)));
  const std::string text = stacktally_run::render_text(report, 10);
  EXPECT_EQ(sections(text), 3u) << text;
  EXPECT_EQ(text.find("closed every descriptor"), std::string::npos) << text;
}

}  // namespace
