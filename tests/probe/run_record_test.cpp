// The run record that --report-dir reads: what each line gives, and what
// bytes that are not a record give.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_record.h"

namespace {

using stacktally_run::ProcessName;
using stacktally_run::RunRecord;

// Feeds run record texts to parse_run_record and checks each field it fills, then passes the
// result through format_run_record and parses it again. Each row pairs an input text with the
// expected return value (named) and the expected fields. The return value is true in the rows that
// have an arg line and false in the one that has none.
struct Case {
  const char* name;
  std::string text;
  bool named;
  std::vector<std::string> argv;
  int exit_status, term_signal;
  std::vector<ProcessName> processes;
  std::string mirrors;
};

TEST(RunRecord, ReadsWhatTheRunWroteAndSkipsTheRest) {
  // A bad line is dropped whole: "exit x 1" must leave term_signal at 0, not 1. 2147483648 is one
  // more than a 32-bit int holds, and "running 9" names a pid with no process line, so neither
  // adds a process.
  const Case cases[] = {
      {"whole", "arg sh\narg -c\narg sleep 5 &\nexit 0 15\nprocess 10 /bin/sh -c x\nprocess 11 sleep\nrunning 11\n"
       "mirrors /dev/shm/stacktally-run.x\n",
       true, {"sh", "-c", "sleep 5 &"}, 0, 15, {{10, "/bin/sh -c x", false}, {11, "sleep", true}},
       "/dev/shm/stacktally-run.x"},
      {"empty argument, no newline at the end", "arg \narg x", true, {"", "x"}, 0, 0, {}, ""},
      {"control characters become spaces", "arg a\tb\rc\n", true, {"a b c"}, 0, 0, {}, ""},
      {"not a record", "hello\n\n", false, {}, 0, 0, {}, ""},
      {"bad numbers are skipped", "arg p\nexit 256 0\nexit x 1\nprocess 0 zero\nprocess -3 neg\n"
                                  "process 2147483648 big\nrunning 9\n",
       true, {"p"}, 0, 0, {}, ""},
      {"a pid used twice: running marks its latest", "arg p\nprocess 5 a\nprocess 5 b\nrunning 5\n", true, {"p"},
       0, 0, {{5, "a", false}, {5, "b", true}}, ""},
      {"process without a command", "arg p\nprocess 7\n", true, {"p"}, 0, 0, {{7, "", false}}, ""},
  };
  for (const Case& c : cases) {
    // Fresh for each row, so the zeros and empty fields a row expects are what parsing leaves when
    // no line sets them.
    RunRecord record;
    EXPECT_EQ(stacktally_run::parse_run_record(c.text, record), c.named) << c.name;
    EXPECT_EQ(record.argv, c.argv) << c.name;
    EXPECT_EQ(record.exit_status, c.exit_status) << c.name;
    EXPECT_EQ(record.term_signal, c.term_signal) << c.name;
    EXPECT_EQ(record.mirrors, c.mirrors) << c.name;
    // Fatal, unlike the checks above: the loop below indexes record.processes by the expected
    // size.
    ASSERT_EQ(record.processes.size(), c.processes.size()) << c.name;
    for (size_t i = 0; i < c.processes.size(); ++i) {
      EXPECT_EQ(record.processes[i].pid, c.processes[i].pid) << c.name;
      EXPECT_EQ(record.processes[i].command, c.processes[i].command) << c.name;
      EXPECT_EQ(record.processes[i].running, c.processes[i].running) << c.name;
    }
    // The return value is not checked here, since the row without a record has no argv to write.
    RunRecord again;
    stacktally_run::parse_run_record(stacktally_run::format_run_record(record), again);
    EXPECT_EQ(again.argv, record.argv) << c.name << ": written and read again";
    EXPECT_EQ(again.mirrors, record.mirrors) << c.name << ": written and read again";
  }
}

}  // namespace
