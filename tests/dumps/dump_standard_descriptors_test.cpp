// A process whose standard descriptors are closed, with no log daemon: every
// log line falls back to descriptor 2, and the program itself may still write
// to 1 or 2. The record file opens at the lowest free number, one of those, so
// the dump moves it above them and drops whatever reached it there before it
// writes. Each case closes some of them in a child of its own; there a thread
// keeps logging and writing to the closed numbers while the main thread dumps,
// again and again.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <async_safe/log.h>
#include <gtest/gtest.h>
#include <stacktally/stacktally.h>

#include "stderr_pipe.h"

namespace {

enum Verdict { kPassed = 0, kNoiseInFile = 10, kNoRecords = 12, kStandardNumberLeftOpen = 13 };

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

__attribute__((noinline)) void RecordHere(int index) {
  add_backtrace(index);
  asm volatile("" ::: "memory");
}

int DumpWithClosed(const std::vector<int>& closed, const std::string& dir) {
  for (int fd : closed) close(fd);
  for (int index = 3; index < 8; ++index) RecordHere(index);
  std::atomic<bool> stop{false};
  std::thread logger([&] {
    while (!stop.load()) {
      async_safe_format_log(ANDROID_LOG_INFO, "noise", "noise line");
      for (int fd : closed) (void)!write(fd, "noise\n", 6);
    }
  });
  // One directory per round, read once the other thread has stopped: a file
  // the test opened meanwhile would take a closed number itself.
  constexpr int kRounds = 200;
  auto round_dir = [&](int round) { return dir + "/" + std::to_string(round); };
  for (int round = 0; round < kRounds; ++round) dump_backtraces(round_dir(round).c_str());
  stop.store(true);
  logger.join();
  const std::string name =
      "/track_u" + std::to_string(getuid()) + "_p" + std::to_string(getpid());
  int verdict = kPassed;
  for (int round = 0; round < kRounds && verdict == kPassed; ++round) {
    const std::string text = ReadFile(round_dir(round) + name);
    if (text.find("noise") != std::string::npos) verdict = kNoiseInFile;
    else if (text.find("bts allocated by:") == std::string::npos) verdict = kNoRecords;
  }
  for (int fd : closed)
    if (verdict == kPassed && fcntl(fd, F_GETFD) >= 0) verdict = kStandardNumberLeftOpen;
  return verdict;
}

class ClosedStandardDescriptors : public testing::TestWithParam<std::vector<int>> {};

TEST_P(ClosedStandardDescriptors, RecordFileStaysAboveThem) {
  if (!dump_test::logs_to_stderr()) GTEST_SKIP() << "a log daemon listens here";
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer reports writes to a closed number that another thread's "
                  "open takes meanwhile, which is the very situation this test makes";
#endif
  char dir[] = "/tmp/stacktally-stdfd-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(DumpWithClosed(GetParam(), dir));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::system((std::string("rm -rf ") + dir).c_str());
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kPassed)
      << (WEXITSTATUS(status) == kNoiseInFile           ? "another thread's log lines are in the record file"
          : WEXITSTATUS(status) == kNoRecords            ? "the record file holds no group"
                                                         : "a standard number was left open");
}

INSTANTIATE_TEST_SUITE_P(Sets, ClosedStandardDescriptors,
                         testing::Values(std::vector<int>{2}, std::vector<int>{1, 2},
                                         std::vector<int>{0, 1, 2}, std::vector<int>{0}));

}  // namespace
