// Small legal programs, each once the victim of a fault of the probe, run bare
// and under the probe with a watchdog: both runs must end the same way, and
// where the program prints what it saw, print the same.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::string_view kSanitizer = STACKTALLY_TEST_SANITIZER;
constexpr bool kSlow = STACKTALLY_TEST_SLOW;

struct Outcome {
  bool hung = false;
  int exit_code = -1;  // or -1
  int signal = 0;      // or 0
  std::string out, err;
};

std::string describe(const Outcome& o) {
  if (o.hung) return "hung (killed by the watchdog)";
  if (o.signal != 0) return "killed by signal " + std::to_string(o.signal);
  return "exit " + std::to_string(o.exit_code);
}

size_t count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// Runs argv with the watchdog; under the probe when probed. Output is drained
// while the program runs, so that a chatty one cannot block on a full pipe.
Outcome run(const std::vector<std::string>& command, bool probed, int timeout_s) {
  std::vector<std::string> argv;
  if (*STACKTALLY_TEST_EMULATOR) {
    argv.push_back(STACKTALLY_TEST_EMULATOR);
    if (probed) argv.insert(argv.end(), {"-E", std::string("LD_PRELOAD=") + PROBE_PRELOAD});
  }
  argv.insert(argv.end(), command.begin(), command.end());
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    setenv("STACKTALLY_PROBE_SIGNAL", "USR2", 1);
    if (probed && !*STACKTALLY_TEST_EMULATOR) setenv("LD_PRELOAD", PROBE_PRELOAD, 1);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(126);
  }
  close(out[1]);
  close(err[1]);
  Outcome o;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_pipes = 2;
  while (open_pipes > 0) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > timeout_s) {
      o.hung = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        (i == 0 ? o.out : o.err).append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!o.hung) {
    if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  }
  return o;
}

struct Fault {
  const char* name;
  std::vector<std::string> command;
  int rounds;             // processes run, each bare and probed
  int exit_code;          // expected, when signal is 0
  int signal;             // expected deadly signal, or 0
  bool same_output;       // standard output equal bare and probed
  int dumps_when_probed;  // dump records on standard error under the probe, or -1
  const char* skip_reason = nullptr;
  // Checks what the probed run printed against the bare one.
  std::function<void(const Outcome& bare, const Outcome& probed)> compare = nullptr;
};

long number_after(const std::string& text, const std::string& word) {
  size_t at = text.find(word);
  return at == std::string::npos ? -1 : atol(text.c_str() + at + word.size());
}

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

const char* skip_under_sanitizer(const char* why) { return kSanitizer.empty() ? nullptr : why; }

std::vector<Fault> faults() {
  const int many = kSlow ? 20 : 100;
  const std::string dir = FAULTS_DIR;
  std::vector<Fault> list = {
      {"ForkedChildClosesWhatItInherited", {dir + "/fork_close", kSlow ? "60" : "300"}, kSlow ? 2 : 5, 0, 0, false, -1,
       // Seen with qemu-arm 7.2: a plain program whose threads open files
       // while it forks children that each open one file hung a child in 52
       // of 100 runs of 60 forks, without the probe. The probe's fork
       // handler opens /proc/self/fd, so under the emulator the probed runs of
       // this case hung in 11 of 100 and the bare ones in none; natively
       // neither does.
       *STACKTALLY_TEST_EMULATOR ? "the emulator can hang a forked child's first open() while other "
                                   "threads of the parent open files"
                                 : nullptr},
      {"ThreadsStillWorkingWhenMainReturns", {dir + "/exit_race"}, many, 0, 0, false, -1},
      {"SignalHandlerOpensAndCloses", {dir + "/handler_open_close", kSlow ? "200000" : "2000000"}, kSlow ? 2 : 5, 0, 0, true, -1},
      {"PendingCancellationThenSocket", {dir + "/cancel_socket"}, many / 5, 0, 0, true, -1},
      // Cancelled at a moment of its own within the first millisecond: most
      // rounds land in the first walk's reading of the maps and symbols.
      {"FirstCancellationDuringTheFirstWalk", {dir + "/first_cancel", "0", "1000"}, many, 0, 0, true, -1},
      {"ChainingHandlerOfSIGTERM", {dir + "/chain_handler", std::to_string(SIGTERM)}, 3, 0, SIGTERM, true, 1},
      {"ChainingHandlerOfSIGABRT", {dir + "/chain_handler", std::to_string(SIGABRT)}, 3, 0, SIGABRT, true, 1},
      {"ChainingHandlerOfSIGSEGV", {dir + "/chain_handler", std::to_string(SIGSEGV)}, 3, 0, SIGSEGV, true, 1,
       skip_under_sanitizer("the sanitizer runtime keeps SIGSEGV for itself")},
      {"FailingCallsKeepTheirResultAndErrno", {dir + "/libc_failures"}, 1, 0, 0, true, -1},
      // The probe's part of the growth must stay well below the 6.5 MB that
      // the tracker's overflow block would take. (A sanitizer's runtime has a
      // growth of its own, bare as well.)
      {"CloseLoopUpToTheDescriptorLimit", {dir + "/close_loop"}, 1, 0, 0, false, -1, nullptr,
       [](const Outcome& bare, const Outcome& probed) {
         const std::string word = "resident set grew by ";
         ASSERT_GE(number_after(bare.out, word), 0) << bare.out;
         ASSERT_GE(number_after(probed.out, word), 0) << probed.out;
         EXPECT_LT(number_after(probed.out, word) - number_after(bare.out, word), 1024) << probed.out;
       }},
      {"OldDispositionIsTheProgramsOwn",
       {dir + "/signal_view", kSanitizer == "thread" ? "no-sysv" : "all"}, 1, 0, 0, true, -1},
      {"StackOverflowStillDumps", {dir + "/stack_overflow"}, 1, 0, SIGSEGV, false, 1,
       skip_under_sanitizer("the sanitizer runtime reports a stack overflow itself")},
      // Natively the child shares the parent's memory; qemu-user and
      // ThreadSanitizer run every vfork as a fork, bare too, and there the
      // output is only the same. AddressSanitizer's own vfork cannot be
      // nested (see the program).
      {"VforkChildReportsItsFailedExecThroughSharedMemory",
       {dir + "/vfork_exec", kSanitizer.find("address") != std::string_view::npos ? "flat" : "nested"},
       kSlow ? 3 : 20, 0, 0, false, -1, nullptr,
       [](const Outcome& bare, const Outcome& probed) {
         EXPECT_EQ(probed.out, bare.out);
         if (*STACKTALLY_TEST_EMULATOR || kSanitizer.find("thread") != std::string_view::npos) return;
         const bool nested = kSanitizer.find("address") == std::string_view::npos;
         EXPECT_EQ(probed.out.find("grandchild's exec errno: 2\n") != std::string::npos, nested) << probed.out;
         for (const char* line : {"child ran first: 1\n", "child's exec errno: 2, status 127\n",
                                  "parent's SIGTERM handler kept: yes\n",
                                  "posix_spawn: Success, status 0\n",
                                  "posix_spawn of a missing program: No such file or directory\n"})
           EXPECT_NE(probed.out.find(line), std::string::npos) << line << "in:\n" << probed.out;
       }},
      {"StackOverflowInANewThreadStillDumps", {dir + "/stack_overflow", "thread"}, 1, 0, SIGSEGV, false, 1,
       skip_under_sanitizer("the sanitizer runtime reports a stack overflow itself")},
  };
  Fault python{"PythonSeesTheDefaultDisposition",
               {"/usr/bin/python3", "-c",
                "import signal\n"
                "for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGABRT, signal.SIGUSR2):\n"
                "    print(int(s), signal.getsignal(s))\n"},
               1, 0, 0, true, -1};
  if (*STACKTALLY_TEST_EMULATOR) python.skip_reason = "no 32-bit ARM python3 here";
  if (access("/usr/bin/python3", X_OK) != 0) python.skip_reason = "no /usr/bin/python3";
  list.push_back(python);
  return list;
}

class FaultProgram : public testing::TestWithParam<Fault> {};

TEST_P(FaultProgram, EndsTheSameBareAndUnderTheProbe) {
  const Fault& f = GetParam();
  if (f.skip_reason != nullptr) GTEST_SKIP() << f.skip_reason;
  const int timeout = kSlow ? 240 : 60;
  for (int round = 0; round < f.rounds; ++round) {
    for (bool probed : {false, true}) {
      Outcome o = run(f.command, probed, timeout);
      const char* how = probed ? "under the probe" : "bare";
      if (o.exit_code == 77) GTEST_SKIP() << "the program cannot run here: " << o.err;
      ASSERT_FALSE(o.hung) << how << ", round " << round << "; stderr:\n" << o.err;
      if (f.signal != 0) {
        ASSERT_EQ(o.signal, f.signal) << how << ", round " << round << ": " << describe(o) << "\n" << o.err;
      } else {
        ASSERT_EQ(o.signal, 0) << how << ", round " << round << ": " << describe(o) << "\n" << o.err;
        ASSERT_EQ(o.exit_code, f.exit_code) << how << ", round " << round << "\n" << o.err;
      }
      if (probed && f.dumps_when_probed >= 0) {
        EXPECT_EQ(count(o.err, "most common stack"), static_cast<size_t>(f.dumps_when_probed)) << o.err;
      }
      if (probed && (f.same_output || f.compare) && round == 0) {
        Outcome bare = run(f.command, false, timeout);
        if (f.compare) {
          f.compare(bare, o);
        } else {
          EXPECT_EQ(o.out, bare.out);
        }
        if (f.signal != 0) {
          EXPECT_EQ(count(o.err, "caught"), count(bare.err, "caught")) << o.err;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Probe, FaultProgram, testing::ValuesIn(faults()),
                         [](const testing::TestParamInfo<Fault>& info) { return info.param.name; });

}  // namespace
