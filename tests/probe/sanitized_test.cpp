// Programs built with a sanitizer, run bare and under stacktally-run: the
// program ends the same way, the sanitizer's own report is the same (a clean
// program's is empty, so nothing of the probe's shows in it), and the report
// of the wrapper still finds the descriptor the program leaks. Then memcheck,
// which must find nothing of the probe's either.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_lite.h"
#include "file_text.h"

namespace {

using json_lite::Value;

struct Ran {
  bool hung = false;
  int status = -1;  // exit status, or 128 + signal
  std::string err;
};

// Runs argv with its standard error in a file, standard output discarded, and
// the sanitizers' settings as the user left none: the comparison is of their
// defaults.
Ran run(const std::vector<std::string>& argv, const std::string& err_path, int timeout_s = 120) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null < 0 || err < 0) _exit(125);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LD_PRELOAD"})
      unsetenv(name);
    std::vector<char*> a;
    for (const std::string& word : argv) a.push_back(const_cast<char*>(word.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(126);
  }
  Ran r;
  int status = 0;
  for (int waited_ms = 0;; waited_ms += 20) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (waited_ms > timeout_s * 1000) {
      r.hung = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    timespec pause{0, 20'000'000};
    nanosleep(&pause, nullptr);
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.err = read_file(err_path);
  return r;
}

// The sanitizer's report with what changes from run to run taken out:
// addresses, process and thread ids, and two things that follow the memory
// layout rather than the program:
//   - the rows of shadow bytes around a bad address: the probe's allocations
//     share the program's heap, so its neighbours are other blocks;
//   - a frame past the program's outermost one, "(<unknown module>)": the
//     frame-pointer walk reads what the start-up code left in the frame
//     register, which moves with the size of the environment (seen bare too,
//     with one more variable).
// And ThreadSanitizer's thread numbers: the tracker's start-up runs a thread
// of its own (the unwinder's set-up), so the program's threads are numbered
// one higher under the probe.
// The wrapper's own lines ("stacktally-run: ...") are not the program's.
std::string sanitizer_report(const std::string& text) {
  static const std::regex address("0x[0-9a-f]+");
  static const std::regex pid("==[0-9]+==|pid=[0-9]+|tid=[0-9]+|\\bT[0-9]+\\b");
  static const std::regex shadow_row("^ *(=>)?0x[0-9a-f]+:( |\\[)[0-9a-f]{2}.*$");
  std::istringstream lines(text);
  std::string line, out;
  while (std::getline(lines, line)) {
    if (line.rfind("stacktally-run: ", 0) == 0) continue;
    if (line.find("(<unknown module>)") != std::string::npos) continue;
    if (std::regex_match(line, shadow_row)) continue;
    line = std::regex_replace(line, address, "0x?");
    out += std::regex_replace(line, pid, "#") + "\n";
  }
  return out;
}

struct Case {
  const char* compiler;   // gcc or clang
  const char* sanitizer;  // as in -fsanitize=
  const char* fault;      // the program's argument
  const char* report;     // what the sanitizer's report must say, or "" for none
  // Started by env(1) with options of its own, as a test harness starts its
  // programs: nothing that the wrapper put in the environment is left.
  bool own_options = false;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.compiler << "-" << c.sanitizer << "-" << c.fault << (c.own_options ? "-own-options" : "");
}

std::vector<Case> cases() {
  std::vector<Case> list;
  for (const char* compiler : {"gcc", "clang"}) {
    const std::vector<Case> each = {
        {compiler, "address", "none", ""},
        {compiler, "address", "use-after-free", "ERROR: AddressSanitizer: heap-use-after-free"},
        {compiler, "address", "leak", "ERROR: LeakSanitizer: detected memory leaks"},
        {compiler, "thread", "none", ""},
        {compiler, "thread", "race", "WARNING: ThreadSanitizer: data race"},
        {compiler, "undefined", "none", ""},
        {compiler, "undefined", "overflow", "runtime error: signed integer overflow"},
        {compiler, "leak", "none", ""},
        {compiler, "leak", "leak", "ERROR: LeakSanitizer: detected memory leaks"},
    };
    list.insert(list.end(), each.begin(), each.end());
  }
  list.push_back({"gcc", "address", "use-after-free", "ERROR: AddressSanitizer: heap-use-after-free", true});
  list.push_back({"gcc", "address", "leak", "ERROR: LeakSanitizer: detected memory leaks", true});
  return list;
}

class SanitizedProgram : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sanitized-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    work_ = pattern;
  }
  void TearDown() override {
    if (!work_.empty()) system(("rm -rf '" + work_ + "'").c_str());
  }
  std::string work_;
};

TEST_P(SanitizedProgram, RunsAndReportsAsBareAndItsLeakIsFound) {
  const Case& c = GetParam();
  const std::string program = std::string(SANITIZED_DIR) + "/" + c.compiler + "-" + c.sanitizer;
  if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "not built here (no " << c.compiler << ")";

  std::vector<std::string> command = {program, c.fault};
  if (c.own_options) command.insert(command.begin(), {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=1"});
  const Ran bare = run(command, work_ + "/bare.err");
  ASSERT_FALSE(bare.hung) << bare.err;
  if (*c.report == '\0') {
    ASSERT_EQ(bare.status, 0) << bare.err;
    ASSERT_EQ(bare.err, "");
  } else {
    ASSERT_NE(bare.err.find(c.report), std::string::npos) << bare.err;
  }

  const std::string report_path = work_ + "/report.jsonl";
  std::vector<std::string> wrapped = {STACKTALLY_RUN_PATH, "--json", "-r", report_path, "-o", work_ + "/out", "--"};
  wrapped.insert(wrapped.end(), command.begin(), command.end());
  const Ran probed = run(wrapped, work_ + "/probed.err");
  ASSERT_FALSE(probed.hung) << probed.err;
  EXPECT_EQ(probed.status, bare.status) << probed.err;
  EXPECT_EQ(sanitizer_report(probed.err), sanitizer_report(bare.err)) << "under the wrapper:\n" << probed.err;

  std::string last;
  std::istringstream lines(read_file(report_path));
  for (std::string line; std::getline(lines, line);) last = line;
  ASSERT_FALSE(last.empty()) << probed.err;
  const Value report = json_lite::parse(last);
  ASSERT_GE(report["processes"].size(), 1u);
  // env(1) execs the program in the same process: the program's image is the
  // last section of that pid (env's own says what replaced it).
  const Value* image = &report["processes"][0];
  for (const Value& p : report["processes"].array)
    if (p["pid"].integer() == report["processes"][0]["pid"].integer()) image = &p;
  const Value& process = *image;
  EXPECT_EQ(process["descriptors"].integer(), 1) << last;
  ASSERT_EQ(process["stacks"].size(), 1u) << last;
  EXPECT_EQ(process["stacks"][0]["frames"][0]["name"].string, "main") << last;
}

INSTANTIATE_TEST_SUITE_P(Probe, SanitizedProgram, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.compiler) + "_" + info.param.sanitizer + "_" +
                                  std::regex_replace(info.param.fault, std::regex("-"), "_") +
                                  (info.param.own_options ? "_own_options" : "");
                         });

// memcheck's errors, each a block that starts with a line of its own after
// the "==pid== " prefix and ends at an empty one.
std::vector<std::string> memcheck_errors(const std::string& text) {
  static const std::regex prefix("^==[0-9]+== ?");
  std::vector<std::string> errors;
  std::istringstream lines(text);
  std::string line, block;
  while (std::getline(lines, line)) {
    if (!std::regex_search(line, prefix)) continue;
    line = std::regex_replace(line, prefix, "");
    if (line.empty()) {
      if (!block.empty()) errors.push_back(block);
      block.clear();
    } else {
      block += line + "\n";
    }
  }
  if (!block.empty()) errors.push_back(block);
  return errors;
}

// The library's own start-up write through libunwind is a fault of its own,
// and counted apart; nothing that memcheck reports may come from the probe,
// in a program that makes no descriptor and in one that records and leaks.
class Memcheck : public testing::TestWithParam<const char*> {};

TEST_P(Memcheck, FindsNothingOfTheProbes) {
  if (access(VALGRIND_PATH, X_OK) != 0) GTEST_SKIP() << "no valgrind";
  char pattern[] = "/tmp/sanitized-test.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string work = pattern;
  const std::string program = GetParam();
  // --show-all: a program that leaves nothing open has a section only then.
  const Ran r = run({STACKTALLY_RUN_PATH, "--show-all", "-r", work + "/report.txt", "-o", work + "/out", "--",
                     VALGRIND_PATH, "-q", "--error-exitcode=1", program},
                    work + "/err", 300);
  ASSERT_FALSE(r.hung) << r.err;
  // A frame of the probe's shows its object, or its source file where memcheck
  // reads the debug information.
  static const std::regex probes("libfieldprobe|probe::|\\((" PROBE_SOURCE_NAMES ")\\.cpp:");
  for (const std::string& error : memcheck_errors(r.err))
    EXPECT_FALSE(std::regex_search(error, probes)) << error;
  EXPECT_NE(read_file(work + "/report.txt").find(program + "):"), std::string::npos)
      << "the probe did not reach the program: " << r.err;
  system(("rm -rf '" + work + "'").c_str());
}

INSTANTIATE_TEST_SUITE_P(Probe, Memcheck, testing::Values("/bin/true", FD_LEAKS_PATH),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return info.index == 0 ? std::string("true") : std::string("fd_leaks");
                         });

}  // namespace
