// A dump's working memory is emptied only as far as the last dump used it: a
// second dump of the same process must show nothing of the first. The program
// (faults/dump_twice.c) dumps twice in a forked child, first with two
// descriptors held from the parent, each with its stack, and a number past the
// tracker's table at the site of a recorded stack, then with one of those held
// from the parent, a number past the table at a site without a stack, and one
// at the first site, whose stack another caller made this time.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "file_text.h"

namespace {

// The value of "KEY=N" on the record file's "== account" line, or -1.
long account_field(const std::string& record, const std::string& key) {
  const size_t line = record.find("== account ");
  if (line == std::string::npos) return -1;
  const size_t end = record.find('\n', line);
  const size_t at = record.find(" " + key + "=", line);
  if (at == std::string::npos || at > end) return -1;
  return atol(record.c_str() + at + key.size() + 2);
}

long open_before(const std::string& out, int dump) {
  const std::string word = "open before dump" + std::to_string(dump) + ": ";
  const size_t at = out.find(word);
  return at == std::string::npos ? -1 : atol(out.c_str() + at + word.size());
}

struct ProbedRun {
  int status = -1;
  std::string out, dir;
};

ProbedRun run_probed() {
  ProbedRun run;
  char pattern[] = "/tmp/probe-dump-reuse.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return run;
  run.dir = pattern;
  const std::string out_path = run.dir + "/stdout";
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    setenv("STACKTALLY_PROBE_DIR", run.dir.c_str(), 1);
    setenv("STACKTALLY_PROBE_SIGNAL", "USR2", 1);
    const std::string program = std::string(FAULTS_DIR) + "/dump_twice";
    if (*STACKTALLY_TEST_EMULATOR) {
      const std::string preload = std::string("LD_PRELOAD=") + PROBE_PRELOAD;
      execl(STACKTALLY_TEST_EMULATOR, STACKTALLY_TEST_EMULATOR, "-E", preload.c_str(), program.c_str(),
            static_cast<char*>(nullptr));
    } else {
      setenv("LD_PRELOAD", PROBE_PRELOAD, 1);
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    }
    _exit(126);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_file(out_path);
  return run;
}

TEST(DumpMemory, SecondDumpShowsNothingOfTheFirst) {
  const ProbedRun run = run_probed();
  ASSERT_FALSE(run.dir.empty());
  if (run.status == 77) GTEST_SKIP() << "the descriptor limit is too low here";
  ASSERT_EQ(run.status, 0) << run.out;
  const std::string first = read_file(run.dir + "/dump1");
  const std::string second = read_file(run.dir + "/dump2");
  ASSERT_NE(first.find("== end\n"), std::string::npos) << first;
  ASSERT_NE(second.find("== end\n"), std::string::npos) << second;

  // The first dump used what the second must not show: the group held from the
  // parent, and the number past the table counted with the group of its site.
  EXPECT_EQ(account_field(first, "open") + account_field(first, "own"), open_before(run.out, 1)) << first;
  EXPECT_EQ(account_field(first, "beyond"), 1) << first;
  EXPECT_EQ(account_field(first, "groups"), 1) << first;
  EXPECT_NE(first.find("2 bts allocated by:\n"), std::string::npos) << first;
  EXPECT_NE(first.find("== origin from-parent 2\n"), std::string::npos) << first;
  EXPECT_NE(first.find("== group from-parent 1\n  0: open_one"), std::string::npos) << first;
  EXPECT_NE(first.find("== group from-parent 1\n  0: open_another"), std::string::npos) << first;
  EXPECT_EQ(first.find("== origin beyond-range"), std::string::npos) << first;

  // The second: one held from the parent, one number past the table at a site
  // of no recorded stack, and one at the first dump's site, which now goes
  // with the stack that another caller recorded there.
  EXPECT_EQ(account_field(second, "open") + account_field(second, "own"), open_before(run.out, 2)) << second;
  EXPECT_EQ(account_field(second, "beyond"), 2) << second;
  EXPECT_EQ(account_field(second, "groups"), 1) << second;
  EXPECT_NE(second.find("== origin beyond-range 1\n"), std::string::npos) << second;
  EXPECT_NE(second.find("== origin recorded 2\n"), std::string::npos) << second;
  EXPECT_NE(second.find("2 bts allocated by:\n  0: dup_here"), std::string::npos) << second;
  EXPECT_NE(second.find("  1: dup_from_another_caller"), std::string::npos) << second;
  EXPECT_NE(second.find("== origin from-parent 1\n"), std::string::npos) << second;
  EXPECT_NE(second.find("== group from-parent 1\n  0: open_another"), std::string::npos) << second;
  EXPECT_EQ(second.find("open_one"), std::string::npos) << second;

  EXPECT_EQ(system(("rm -rf " + run.dir).c_str()), 0);
}

}  // namespace
