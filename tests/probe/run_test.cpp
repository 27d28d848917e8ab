// stacktally-run end to end: the real wrapper, the real probe and library, real
// programs; the checks read the JSON report and the files the run leaves.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json_lite.h"

namespace {

using json_lite::Value;

constexpr bool kThreadSanitizer = std::string_view(STACKTALLY_TEST_SANITIZER) == "thread";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string make_temp_dir() {
  char pattern[] = "/tmp/probe-run-test.XXXXXX";
  EXPECT_NE(mkdtemp(pattern), nullptr);
  return pattern;
}

struct RunResult {
  int status = -1;  // the wrapper's exit status, or 128 + signal
  std::string out, err;
  std::vector<Value> reports;  // one per report line, the final one last
  std::string output_dir;

  const Value& final_report() const {
    if (reports.empty()) throw std::runtime_error("no report; stderr: " + err);
    return reports.back();
  }
};

bool write_to(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Puts the calling process where no further user namespace can be made: in a
// user namespace of its own whose limit of nested ones is 0.
bool forbid_namespaces() {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER) != 0) return false;
  write_to("/proc/self/setgroups", "deny");
  return write_to("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         write_to("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1") &&
         write_to("/proc/sys/user/max_user_namespaces", "0");
}

// A running wrapper with pipes on its standard streams.
class Wrapper {
 public:
  explicit Wrapper(std::vector<std::string> args, bool add_output = true,
                   bool without_namespaces = false, std::string preload = "")
      : preload_(std::move(preload)) {
    work_ = make_temp_dir();
    run_.output_dir = work_ + "/out";
    report_ = work_ + "/report.jsonl";
    std::vector<std::string> argv;
    if (*STACKTALLY_TEST_EMULATOR) argv.push_back(STACKTALLY_TEST_EMULATOR);
    argv.push_back(STACKTALLY_RUN_PATH);
    if (add_output) {
      argv.insert(argv.end(), {"--json", "-r", report_, "-o", run_.output_dir});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::string err_path = work_ + "/stderr";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      // Nothing of the test binary's may reach the program: the real-program
      // checks compare every descriptor it has.
      syscall(SYS_close_range, 3u, ~0u, 0);
      if (without_namespaces && !forbid_namespaces()) _exit(126);
      if (*STACKTALLY_TEST_EMULATOR) setenv("STACKTALLY_RUN_EMULATOR", STACKTALLY_TEST_EMULATOR, 1);
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      if (!preload_.empty()) setenv("LD_PRELOAD", preload_.c_str(), 1);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(126);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Wrapper() {
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_; }

  // One line of the program's standard output (it goes through the wrapper's).
  std::string read_line() {
    std::string line;
    char c;
    while (read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // Waits for the report lines to reach count, for at most timeout.
  std::vector<Value> reports(size_t count, std::chrono::seconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::vector<Value> parsed = parse_reports();
      if (parsed.size() >= count || std::chrono::steady_clock::now() > until) return parsed;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  RunResult finish() {
    if (stdin_ >= 0) close(stdin_), stdin_ = -1;
    std::string rest;
    char buffer[4096];
    ssize_t n;
    while ((n = read(stdout_, buffer, sizeof(buffer))) > 0) rest.append(buffer, n);
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    run_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run_.out = rest;
    run_.err = read_file(work_ + "/stderr");
    run_.reports = parse_reports();
    return run_;
  }

 private:
  std::vector<Value> parse_reports() {
    std::vector<Value> parsed;
    std::istringstream lines(read_file(report_));
    std::string line;
    while (std::getline(lines, line)) {
      try {
        parsed.push_back(json_lite::parse(line));
      } catch (const std::exception&) {
        break;  // a line still being written
      }
    }
    return parsed;
  }

  std::string preload_;  // the user's own LD_PRELOAD, which the wrapper keeps
  std::string work_, report_;
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  bool waited_ = false;
  RunResult run_;
};

// The library's records: in the log file, or on standard error where the
// wrapper could not make a namespace (under qemu-user, which refuses clone with
// namespace flags).
std::string log_text(const RunResult& r) {
  const Value& log = r.final_report()["log_file"];
  return log.kind == Value::kString ? read_file(log.string) : r.err;
}

RunResult run(std::vector<std::string> args) { return Wrapper(std::move(args)).finish(); }

std::vector<std::string> fixture(std::vector<std::string> args) {
  args.insert(args.begin(), PROBE_FIXTURE_PATH);
  return args;
}

// Everything below needs the probe to load into the program at all.
class ProbeRun : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    RunResult r = run(fixture({"dup2"}));
    usable_ = !r.reports.empty() && r.final_report()["processes"].size() == 1 &&
              r.final_report()["processes"][0]["record_file"].kind == Value::kString;
    why_ = "the probe did not load into a program here (" STACKTALLY_TEST_PRESET_NOTE
           "); wrapper stderr: " + r.err;
  }
  void SetUp() override {
    if (!usable_) GTEST_SKIP() << why_;
  }
  static inline bool usable_ = false;
  static inline std::string why_;
};

const Value& process_with_frame(const Value& report, const std::string& name) {
  for (const Value& p : report["processes"].array)
    for (const Value& s : p["stacks"].array)
      for (const Value& f : s["frames"].array)
        if (f["name"].string.rfind(name, 0) == 0) return p;
  throw std::runtime_error("no process has a frame " + name);
}

int count_of(const Value& process, const std::string& frame0) {
  int total = 0;
  for (const Value& s : process["stacks"].array)
    if (!s["frames"].array.empty() && s["frames"][0]["name"].string.rfind(frame0, 0) == 0)
      total += static_cast<int>(s["count"].integer());
  return total;
}

TEST_F(ProbeRun, ExampleReportsExactlyItsTwoLeakingPathsMostFirst) {
  RunResult r = run({FD_LEAKS_PATH});
  ASSERT_EQ(r.status, 0) << r.err;
  const Value& report = r.final_report();
  ASSERT_EQ(report["processes"].size(), 1u) << r.err;
  const Value& p = report["processes"][0];
  EXPECT_EQ(p["descriptors"].integer(), 8);
  ASSERT_EQ(p["stacks"].size(), 2u);
  EXPECT_EQ(p["stacks"][0]["count"].integer(), 5);
  EXPECT_EQ(p["stacks"][0]["frames"][0]["name"].string.rfind("loader::load_config(", 0), 0u)
      << p["stacks"][0]["frames"][0]["name"].string;
  EXPECT_EQ(p["stacks"][1]["count"].integer(), 3);
  EXPECT_EQ(p["stacks"][1]["frames"][0]["name"].string, "net::SocketPool::acquire()");
  EXPECT_EQ(p["stacks"][1]["frames"][1]["name"].string, "net::handle_request(net::SocketPool&, int)");
  // The log holds the library's own records, mangled as the target saw them.
  std::string log = log_text(r);
  size_t summary = log.find("find most common stack, size: 5, =\n");
  ASSERT_NE(summary, std::string::npos) << log;
  EXPECT_NE(log.find("_ZN6loader11load_config", summary), std::string::npos);
}

TEST_F(ProbeRun, TextReportIsDemangledAndOrdered) {
  Wrapper w({"-o", make_temp_dir(), FD_LEAKS_PATH}, false);
  RunResult r = w.finish();
  ASSERT_EQ(r.status, 0);
  size_t first = r.err.find("#1  5 descriptors, made by:\n      0: loader::load_config(char const*, loader::Config&)+");
  size_t second = r.err.find("#2  3 descriptors, made by:\n      0: net::SocketPool::acquire()+");
  EXPECT_NE(first, std::string::npos) << r.err;
  EXPECT_NE(second, std::string::npos) << r.err;
  EXPECT_LT(first, second);
  size_t report = r.err.find("== stacktally-run:");
  ASSERT_NE(report, std::string::npos);
  EXPECT_EQ(r.err.find("_ZN", report), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("8 descriptors left open, made along 2 code paths"), std::string::npos);
}

TEST_F(ProbeRun, TopLimitsTheStacksShown) {
  RunResult r = run({"--top", "1", FD_LEAKS_PATH});
  const Value& p = r.final_report()["processes"][0];
  EXPECT_EQ(p["stacks"].size(), 1u);
  EXPECT_EQ(p["stack_count"].integer(), 2);
  EXPECT_EQ(p["descriptors"].integer(), 8);
}

TEST_F(ProbeRun, ProgramThatClosesEverythingHasNoGroup) {
  RunResult r = run(fixture({"close-all"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const Value& report = r.final_report();
  ASSERT_EQ(report["processes"].size(), 1u);
  EXPECT_EQ(report["processes"][0]["descriptors"].integer(), 0);
  EXPECT_EQ(report["processes"][0]["stacks"].size(), 0u);
  // The record file holds the account alone: only the standard descriptors.
  std::string record = read_file(report["processes"][0]["record_file"].string);
  EXPECT_EQ(record.find("bts allocated by"), std::string::npos) << record;
  EXPECT_EQ(report["processes"][0]["standard"].integer(), 3);
  EXPECT_EQ(report["processes"][0]["open"].integer(), 3) << record;
  std::string log = log_text(r);
  EXPECT_NE(log.find("stacktally: failed to find most common stack"), std::string::npos) << log;
  EXPECT_EQ(log.find("bts allocated by"), std::string::npos);
  EXPECT_EQ(log.find("Backtrace for index"), std::string::npos);
}

TEST_F(ProbeRun, EveryProcessOfAForkAndExecGetsItsOwnSection) {
  RunResult r = run(fixture({"fork-exec"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const Value& report = r.final_report();
  ASSERT_EQ(report["processes"].size(), 3u) << r.err;
  std::set<long long> pids;
  for (const Value& p : report["processes"].array) pids.insert(p["pid"].integer());
  EXPECT_EQ(pids.size(), 3u);
  // The program itself comes first, with its own leak only.
  const Value& parent = report["processes"][0];
  EXPECT_EQ(parent["descriptors"].integer(), 1);
  EXPECT_EQ(count_of(parent, "leak_in_parent"), 1);
  // The forked child still holds what its parent had made before the fork: one
  // line of it, not the parent's groups again.
  const Value& forked = process_with_frame(report, "leak_in_forked_child");
  EXPECT_EQ(forked["descriptors"].integer(), 1);
  EXPECT_EQ(forked["from_parent"].integer(), 1);
  EXPECT_EQ(count_of(forked, "leak_in_parent"), 0);
  // After exec the table starts afresh; what the parent made without
  // close-on-exec went along into the new image, shown with the parent's stack.
  const Value& execed = process_with_frame(report, "leak_after_exec");
  EXPECT_EQ(execed["descriptors"].integer(), 3);
  EXPECT_EQ(count_of(execed, "leak_after_exec"), 2);
  ASSERT_EQ(count_of(execed, "leak_in_parent"), 1);
  for (const Value& s : execed["stacks"].array) {
    if (s["frames"][0]["name"].string.rfind("leak_in_parent", 0) != 0) continue;
    EXPECT_EQ(s["origin"].string, "kept-across-exec");
    // An ARM fixture execs itself through the emulator.
    EXPECT_NE(s["program"].string.find(*STACKTALLY_TEST_EMULATOR ? STACKTALLY_TEST_EMULATOR : "probe_fixture"),
              std::string::npos) << s["program"].string;
  }
}

TEST_F(ProbeRun, ThreadsOpeningAndClosingAtOnceReportOnlyTheirLeaks) {
  if (kThreadSanitizer)
    GTEST_SKIP() << "with ThreadSanitizer, libunwind's per-thread cache destructor crashes at "
                    "thread exit (SIGSEGV in __tsan::MutexPreLock from __nptl_deallocate_tsd)";
  RunResult r = run(fixture({"threads", STACKTALLY_TEST_SLOW ? "50" : "400"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const Value& p = r.final_report()["processes"][0];
  int program_stacks = 0, program_descriptors = 0;
  for (const Value& s : p["stacks"].array) {
    const std::string& frame0 = s["frames"][0]["name"].string;
    // A sanitizer runtime keeps pipes of its own per thread; they are real
    // descriptors of the process, and not the program's.
    if (frame0.rfind("__sanitizer::", 0) == 0) continue;
    ++program_stacks;
    program_descriptors += static_cast<int>(s["count"].integer());
    EXPECT_EQ(frame0, "leak_from_thread()");
    EXPECT_EQ(s["count"].integer(), 8);
  }
  EXPECT_EQ(program_stacks, 1);
  EXPECT_EQ(program_descriptors, 8);
  if (!*STACKTALLY_TEST_SANITIZER) {
    EXPECT_EQ(p["descriptors"].integer(), 8);
  }
}

// Threads making and closing through many calls, a timer handler that opens
// and closes, forks whose children close and exec, all at once: no hang, no
// sanitizer report, and a report that is still exact.
TEST_F(ProbeRun, EverythingAtOnceKeepsTheReportExact) {
  RunResult r = run(fixture({"stress", STACKTALLY_TEST_SLOW ? "1000" : "10000"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  const Value& report = r.final_report();
  ASSERT_GE(report["processes"].size(), 5u) << "the program and at least four execed children";
  const Value& p = report["processes"][0];
  int leaked = 0;
  for (const Value& s : p["stacks"].array) {
    const std::string& frame0 = s["frames"][0]["name"].string;
    if (frame0.rfind("__sanitizer::", 0) == 0) continue;
    EXPECT_EQ(frame0, "leak_on_purpose()");
    leaked += static_cast<int>(s["count"].integer());
  }
  EXPECT_EQ(leaked, 3);
  if (!*STACKTALLY_TEST_SANITIZER) {
    EXPECT_EQ(p["descriptors"].integer(), 3);
    for (size_t i = 1; i < report["processes"].size(); ++i)
      EXPECT_EQ(report["processes"][i]["descriptors"].integer(), 0) << i;
  }
}

TEST_F(ProbeRun, DescriptorReplacedByDup2IsCountedOnce) {
  RunResult r = run(fixture({"dup2"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const Value& p = r.final_report()["processes"][0];
  EXPECT_EQ(p["descriptors"].integer(), 1);
  ASSERT_EQ(p["stacks"].size(), 1u);
  EXPECT_EQ(p["stacks"][0]["frames"][0]["name"].string, "replace_with_dup2()");
}

// ---- every open descriptor accounted for, one mechanism at a time ---------------

struct OneCase {
  const char* mechanism;
  const char* origin;  // of the one group the report shows
  const char* frame0;  // its frame 0, or "" where no stack can be had
  int forgotten;       // records of descriptors closed unseen
  bool host_dev = false;  // needs the host's terminal devices: no sandbox
};

void PrintTo(const OneCase& c, std::ostream* os) { *os << c.mechanism; }

class OneDescriptor : public ProbeRun, public testing::WithParamInterface<OneCase> {};

// The program leaves exactly one descriptor of its own open: the report counts
// exactly one, in the right group, made where it was made.
TEST_P(OneDescriptor, IsCountedOnceInItsGroup) {
  const OneCase& c = GetParam();
  std::vector<std::string> args = fixture({"one", c.mechanism});
  if (c.host_dev) args.insert(args.begin(), "--no-sandbox");
  RunResult r = run(args);
  if (r.status == 5) GTEST_SKIP() << "refused where the program runs: " << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  const Value& p = r.final_report()["processes"][0];
  EXPECT_EQ(p["descriptors"].integer(), 1) << r.err;
  EXPECT_EQ(p["open"].integer(), 4) << "0, 1, 2 and the one";
  EXPECT_EQ(p["standard"].integer(), 3);
  EXPECT_EQ(p["forgotten"].integer(), c.forgotten);
  EXPECT_TRUE(p["complete"].boolean);
  ASSERT_EQ(p["stacks"].size(), 1u);
  const Value& group = p["stacks"][0];
  EXPECT_EQ(group["count"].integer(), 1);
  EXPECT_EQ(group["origin"].string, c.origin);
  if (*c.frame0) {
    ASSERT_FALSE(group["frames"].array.empty());
    EXPECT_EQ(group["frames"][0]["name"].string.rfind(c.frame0, 0), 0u) << group["frames"][0]["name"].string;
  } else {
    EXPECT_TRUE(group["frames"].array.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Account, OneDescriptor,
    testing::Values(OneCase{"open", "recorded", "leak_by_open()", 0},
                    OneCase{"recvmsg", "recorded", "leak_by_recvmsg()", 0},
                    OneCase{"syscall_openat", "recorded", "leak_by_syscall_openat()", 0},
                    OneCase{"syscall_memfd", "recorded", "leak_by_syscall_memfd()", 0},
                    OneCase{"syscall_close", "recorded", "leak_by_open_beside_a_syscall_close()", 0},
                    OneCase{"unseen_close", "recorded", "leak_by_open_beside_an_unseen_close()", 1},
                    OneCase{"pidfd_open", "recorded", "leak_by_pidfd_open()", 0},
                    OneCase{"posix_openpt", "recorded", "leak_by_posix_openpt()", 0, true},
                    OneCase{"openpty", "recorded", "leak_by_openpty()", 0, true},
                    OneCase{"forkpty", "recorded", "leak_by_forkpty()", 0, true},
                    OneCase{"shm_open", "recorded", "leak_by_shm_open()", 0},
                    OneCase{"mq_open", "recorded", "leak_by_mq_open()", 0},
                    OneCase{"unseen", "unseen", "", 0},
                    OneCase{"signal_handler", "in-signal-handler", "", 0}),
    [](const testing::TestParamInfo<OneCase>& info) { return info.param.mechanism; });

TEST_F(ProbeRun, NineThousandLeakedDescriptorsAreAllCounted) {
  if (*STACKTALLY_TEST_EMULATOR) GTEST_SKIP() << "9000 stack walks take too long in the " STACKTALLY_TEST_PRESET_NOTE;
  RunResult r = run(fixture({"many", "9000"}));
  if (r.status == 5) GTEST_SKIP() << "RLIMIT_NOFILE's hard limit is too low here";
  ASSERT_EQ(r.status, 0) << r.err;
  const Value& p = r.final_report()["processes"][0];
  EXPECT_EQ(p["descriptors"].integer(), 9000);
  EXPECT_EQ(count_of(p, "leak_by_open_many"), 9000);
  // 3 to 8191 have slots; the rest lie past the table, counted with the group
  // of their call site.
  EXPECT_EQ(p["beyond_range"].integer(), 9003 + static_cast<long long>(p["own"].size()) - 8192);
  EXPECT_EQ(p["stacks"].size(), 1u);
}

TEST_F(ProbeRun, DescriptorKeptAcrossExecShowsTheStackThatMadeIt) {
  RunResult r = run(fixture({"exec-keeps"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const Value& p = r.final_report()["processes"][0];
  EXPECT_EQ(p["descriptors"].integer(), 1);
  ASSERT_EQ(p["stacks"].size(), 1u);
  EXPECT_EQ(p["stacks"][0]["origin"].string, "kept-across-exec");
  EXPECT_EQ(p["stacks"][0]["frames"][0]["name"].string, "leak_across_exec()");
  EXPECT_EQ(p["inherited"].integer(), 0);
}

class ExecForm : public ProbeRun, public testing::WithParamInterface<const char*> {};

// Every member of the exec family writes what the next image keeps.
TEST_P(ExecForm, KeptDescriptorShowsTheStackThatMadeIt) {
  if (*STACKTALLY_TEST_EMULATOR) GTEST_SKIP() << "an ARM program execs through the emulator only by execl";
  RunResult r = run(fixture({"exec-via", GetParam()}));
  ASSERT_EQ(r.status, 0) << r.err;
  const Value& p = r.final_report()["processes"][0];
  EXPECT_EQ(p["descriptors"].integer(), 1) << r.err;
  ASSERT_EQ(p["stacks"].size(), 1u);
  EXPECT_EQ(p["stacks"][0]["origin"].string, "kept-across-exec");
  EXPECT_EQ(p["stacks"][0]["frames"][0]["name"].string, "leak_across_exec()");
  EXPECT_EQ(p["inherited"].integer(), 0);
}

INSTANTIATE_TEST_SUITE_P(Account, ExecForm,
                         testing::Values("execv", "execve", "execle", "execvp", "execlp", "execvpe",
                                         "execveat", "fexecve"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_F(ProbeRun, DescriptorFromAnExecTheProbeDidNotSeeIsInherited) {
  if (*STACKTALLY_TEST_EMULATOR) GTEST_SKIP() << "a raw execve of an ARM program needs the emulator";
  RunResult r = run(fixture({"exec-unseen"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const Value& p = r.final_report()["processes"][0];
  EXPECT_EQ(p["descriptors"].integer(), 0);
  EXPECT_EQ(p["inherited"].integer(), 1);
  EXPECT_EQ(p["open"].integer(), 4);
}

TEST_F(ProbeRun, ExitStatusIsTheProgramsOwn) {
  RunResult r = run(fixture({"exit-code"}));
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.final_report()["exit_status"].integer(), 3);
}

TEST_F(ProbeRun, ProgramKilledBySignalKeepsWhatWasAlreadyRecorded) {
  RunResult r = run(fixture({"kill-self"}));
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_NE(r.err.find("was killed by signal 9 (Killed)"), std::string::npos) << r.err;
  const Value& report = r.final_report();
  EXPECT_EQ(report["signal"].integer(), SIGKILL);
  ASSERT_EQ(report["processes"].size(), 2u);
  const Value& parent = report["processes"][0];
  EXPECT_EQ(parent["record_file"].kind, Value::kNull);
  EXPECT_NE(parent["note"].string.find("killed by signal 9"), std::string::npos);
  EXPECT_EQ(count_of(report["processes"][1], "leak_in_forked_child"), 1);
}

TEST_F(ProbeRun, TerminationRequestDumpsBeforeTheProgramDies) {
  RunResult r = run(fixture({"term-self"}));
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_NE(r.err.find("was killed by signal 15"), std::string::npos) << r.err;
  const Value& p = r.final_report()["processes"][0];
  EXPECT_EQ(count_of(p, "leak_before_kill"), 2);
}

TEST_F(ProbeRun, WithoutNamespacesSaysSoAndTheRecordsGoToStandardError) {
  RunResult r = Wrapper({FD_LEAKS_PATH}, true, true).finish();
  if (r.status == 126) GTEST_SKIP() << "cannot forbid user namespaces for the test here";
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("stacktally-run: no private namespace for the log socket (clone(CLONE_NEWUSER | CLONE_NEWNS): "),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find("stacktally: find most common stack, size: 5, =\n"), std::string::npos);
  const Value& report = r.final_report();
  EXPECT_EQ(report["log_file"].kind, Value::kNull);
  EXPECT_EQ(report["processes"][0]["descriptors"].integer(), 8);
}

// The report on a signal, with and without the log socket: without it, the
// wrapper has no word of a finished dump and watches the record file instead.
class SignalReport : public ProbeRun, public testing::WithParamInterface<bool> {};

TEST_P(SignalReport, ShowsWhatIsOpenWhileTheProgramRuns) {
  if (kThreadSanitizer)
    GTEST_SKIP() << "ThreadSanitizer holds an asynchronous signal back until the program's "
                    "blocking read returns, so no report can come while it waits";
  Wrapper w({"--signal", "USR2", PROBE_FIXTURE_PATH, "hold-and-wait"}, true, GetParam());
  std::string ready = w.read_line();
  if (ready.empty() && GetParam()) GTEST_SKIP() << "cannot forbid user namespaces for the test here";
  ASSERT_EQ(ready, "ready");
  ASSERT_EQ(kill(w.pid(), SIGUSR2), 0);
  std::vector<Value> reports = w.reports(1, std::chrono::seconds(30));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["when"].string, "signal");
  EXPECT_FALSE(reports[0]["finished"].boolean);
  EXPECT_EQ(count_of(reports[0]["processes"][0], "leak_before_kill"), 2);
  ASSERT_EQ(write(w.stdin_fd(), "go\n", 3), 3);
  RunResult r = w.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.reports.size(), 2u);
  EXPECT_EQ(r.reports[1]["when"].string, "exit");
  EXPECT_EQ(count_of(r.reports[1]["processes"][0], "leak_before_kill"), 2);
}

INSTANTIATE_TEST_SUITE_P(Wrapper, SignalReport, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "WatchingTheRecordFile" : "ThroughTheLogSocket";
                         });

// A library preloaded after the probe is set up before it, and its calls reach
// the interposers first: they must work, and record nothing.
TEST_F(ProbeRun, CallsBeforeTheProbeIsSetUpGoThrough) {
  if (*STACKTALLY_TEST_EMULATOR)
    GTEST_SKIP() << "the user's LD_PRELOAD would go to the emulator, not to the program";
  Wrapper w({PROBE_FIXTURE_PATH, "early"}, true, false, PROBE_EARLY_CALLS_PRELOAD);
  std::string line = w.read_line();
  RunResult r = w.finish();
  ASSERT_EQ(r.status, 0) << line << r.err;
  EXPECT_EQ(line.rfind("early ", 0), 0u);
  EXPECT_EQ(r.final_report()["processes"][0]["descriptors"].integer(), 0);
}

struct BadInput {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* message;
};

class BadInputTest : public testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, GetsItsMessageAndStatusAndRunsNothing) {
  std::string work = make_temp_dir();
  std::string marker = work + "/ran";
  std::string not_executable = work + "/plain-file";
  close(open(not_executable.c_str(), O_CREAT | O_WRONLY, 0644));
  std::vector<std::string> args;
  for (std::string a : GetParam().args) {
    if (a == "@marker") a = marker;
    if (a == "@fixture") a = PROBE_FIXTURE_PATH;
    if (a == "@plain") a = not_executable;
    args.push_back(a);
  }
  Wrapper w(args, false);
  RunResult r = w.finish();
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the program ran";
}

INSTANTIATE_TEST_SUITE_P(
    Wrapper, BadInputTest,
    testing::Values(
        BadInput{"NoProgram", {}, 125, "stacktally-run: no program given\nusage:"},
        BadInput{"OnlyOptions", {"--json", "--"}, 125, "no program given"},
        BadInput{"NonexistentProgram", {"/nonexistent/program"}, 127,
                 "stacktally-run: cannot run /nonexistent/program: No such file or directory"},
        BadInput{"ProgramNotOnPath", {"no-such-program-anywhere"}, 127,
                 "cannot run no-such-program-anywhere: No such file or directory"},
        BadInput{"NotExecutable", {"@plain"}, 127, "Permission denied"},
        BadInput{"DirectoryWithoutParent", {"-o", "/nonexistent/out", "@fixture", "marker", "@marker"},
                 125, "stacktally-run: cannot make the output directory /nonexistent/out: No such file"},
        BadInput{"UnwritableDirectory", {"-o", "/proc/self", "@fixture", "marker", "@marker"}, 125,
                 "stacktally-run: cannot write to the output directory /proc/self: "},
        BadInput{"BadSignal", {"--signal", "NOPE", "@fixture", "marker", "@marker"}, 125,
                 "not a signal that can carry a report: NOPE"},
        BadInput{"BadTop", {"--top", "0", "@fixture", "marker", "@marker"}, 125,
                 "--top wants a positive number"}),
    [](const testing::TestParamInfo<BadInput>& info) { return info.param.name; });

// ---- programs no one here wrote ----------------------------------------------

std::set<int> open_descriptors(pid_t pid) {
  std::set<int> fds;
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') fds.insert(atoi(e->d_name));
    closedir(d);
  }
  return fds;
}

// The descriptors that a probed process holds before its main runs.
std::set<int> library_descriptors() {
  Wrapper w(fixture({"own-fds"}));
  std::istringstream words(w.read_line());
  std::set<int> fds;
  int fd;
  while (words >> fd) fds.insert(fd);
  w.finish();
  return fds;
}

// Runs a program that says "ready" and then waits on its standard input; asks for
// a report by signal and compares it with /proc/PID/fd taken while the program
// still waits.
void check_against_proc(const std::vector<std::string>& command, int expect_at_least,
                        bool only_the_account = false) {
  if (kThreadSanitizer)
    GTEST_SKIP() << "ThreadSanitizer holds an asynchronous signal back until the program's "
                    "blocking read returns, so no report can come while it waits";
  std::vector<std::string> args = {"--signal", "USR2"};
  args.insert(args.end(), command.begin(), command.end());
  Wrapper w(args);
  ASSERT_EQ(w.read_line(), "ready");
  ASSERT_EQ(kill(w.pid(), SIGUSR2), 0);
  std::vector<Value> reports = w.reports(1, std::chrono::seconds(30));
  ASSERT_EQ(reports.size(), 1u) << "no report on the signal";
  const Value& now = reports[0];
  EXPECT_EQ(now["when"].string, "signal");
  const Value& p = now["processes"][0];
  std::set<int> fds = open_descriptors(static_cast<pid_t>(p["pid"].integer()));
  std::set<int> library = library_descriptors();
  ASSERT_FALSE(fds.empty());
  // 0, 1 and 2 came from outside, and the library's own descriptors (the
  // unwinder keeps a pipe) were made before the program ran; everything else the
  // program made itself.
  for (int fd : {0, 1, 2}) fds.erase(fd);
  // A program may have put its own descriptor on one of those numbers (a shell's
  // "exec 3<file" does): only a number that still holds a pipe is the library's.
  pid_t pid = static_cast<pid_t>(p["pid"].integer());
  for (int fd : library) {
    char target[256] = {};
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 && strncmp(target, "pipe:", 5) == 0)
      fds.erase(fd);
  }
  std::string listing;
  for (int fd : fds) listing += " " + std::to_string(fd);
  if (!only_the_account)
    EXPECT_EQ(p["descriptors"].integer(), static_cast<long long>(fds.size())) << "open:" << listing;
  EXPECT_GE(p["descriptors"].integer(), expect_at_least);
  // The account: every descriptor in /proc/PID/fd but those it names as the
  // probe's and the tracker's own, which are open there too.
  std::set<int> all = open_descriptors(pid);
  for (const Value& own : p["own"].array) {
    EXPECT_EQ(all.count(static_cast<int>(own["fd"].integer())), 1u) << own["fd"].integer();
    all.erase(static_cast<int>(own["fd"].integer()));
  }
  EXPECT_EQ(p["open"].integer(), static_cast<long long>(all.size()));

  ASSERT_EQ(write(w.stdin_fd(), "go\n", 3), 3);
  RunResult r = w.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.reports.size(), 2u) << r.err;
  EXPECT_TRUE(r.reports[1]["finished"].boolean);
}

class RealProgram : public ProbeRun {
 protected:
  void SetUp() override {
    ProbeRun::SetUp();
    if (IsSkipped()) return;
    if (*STACKTALLY_TEST_EMULATOR)
      GTEST_SKIP() << "no 32-bit ARM build of python3 or sh here to preload the ARM probe into";
    // A sanitized probe brings its runtime along; see whether that runtime
    // accepts a program built without it.
    RunResult r = run({"/bin/sh", "-c", "exit 0"});
    if (r.status != 0 || r.reports.empty() ||
        r.final_report()["processes"][0]["record_file"].kind != Value::kString)
      GTEST_SKIP() << "the " STACKTALLY_TEST_PRESET_NOTE
                      " probe cannot be preloaded into an uninstrumented program: "
                   << r.err;
  }
};

TEST_F(RealProgram, Python3OpeningFilesItNeverClosesAgreesWithProc) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  check_against_proc({"/usr/bin/python3", "-c",
                      "import os, sys\n"
                      "kept = [open('/etc/hosts') for _ in range(7)]\n"
                      "raw = [os.open('/dev/null', os.O_RDONLY) for _ in range(3)]\n"
                      "r, w = os.pipe()\n"
                      "print('ready', flush=True)\n"
                      "sys.stdin.readline()\n"},
                     12);
}

TEST_F(RealProgram, ShellPipelineAgreesWithProc) {
  check_against_proc({"/bin/sh", "-c",
                      "cat /etc/passwd | sort | head -n 1 >/dev/null\n"
                      "exec 3</etc/hosts 4</dev/null 7>/dev/null\n"
                      "echo ready\n"
                      "read line\n"},
                     3);
}

TEST_F(RealProgram, Python3WithSubprocessAgreesWithProc) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  check_against_proc({"/usr/bin/python3", "-c",
                      "import subprocess, sys\n"
                      "kept = [subprocess.Popen(['cat'], stdin=subprocess.PIPE, stdout=subprocess.PIPE) for _ in range(3)]\n"
                      "out = subprocess.run(['echo', 'x'], capture_output=True).stdout\n"
                      "print('ready', flush=True)\n"
                      "sys.stdin.readline()\n"
                      "for p in kept: p.stdin.close(); p.wait()\n"},
                     6, true);
}

TEST_F(RealProgram, LoopbackServerAcceptingConnectionsAgreesWithProc) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  check_against_proc({"/usr/bin/python3", "-c",
                      "import socket, sys\n"
                      "server = socket.socket(); server.bind(('127.0.0.1', 0)); server.listen(8)\n"
                      "clients = [socket.create_connection(server.getsockname()) for _ in range(4)]\n"
                      "accepted = [server.accept()[0] for _ in range(4)]\n"
                      "print('ready', flush=True)\n"
                      "sys.stdin.readline()\n"},
                     9, true);
}

TEST_F(RealProgram, NodeWithFilesAndChildProcessesAgreesWithProc) {
  if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/node";
  check_against_proc({"/usr/bin/node", "-e",
                      "const fs = require('fs'), cp = require('child_process');\n"
                      "const kept = [fs.openSync('/etc/hosts', 'r'), fs.openSync('/dev/null', 'r')];\n"
                      "cp.execFileSync('true');\n"
                      "const child = cp.spawn('cat', [], {stdio: ['pipe', 'pipe', 'inherit']});\n"
                      "setTimeout(() => {\n"
                      "  process.stdout.write('ready\\n');\n"
                      "  process.stdin.once('data', () => { child.stdin.end(); process.exit(0); });\n"
                      "}, 200);\n"},
                     2, true);
}

TEST_F(RealProgram, ShellPipelineGivesEveryProcessASection) {
  RunResult r = run({"/bin/sh", "-c", "exec 5</etc/hosts; cat /etc/passwd | sort | head -n 1 >/dev/null"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Value& report = r.final_report();
  // sh, cat, sort and head each wrote their own record file.
  EXPECT_GE(report["processes"].size(), 4u) << r.err;
  EXPECT_EQ(report["processes"][0]["descriptors"].integer(), 1);
}

// Every command substitution is a forked shell: it holds what its parent made,
// and its section says so in one line instead of repeating the parent's groups.
TEST_F(RealProgram, ShellWithManySubstitutionsGivesOneSectionEachAndNoRepeatedGroup) {
  std::string script = "exec 5</etc/hosts\n";
  for (int i = 0; i < 50; ++i) script += "x=$(echo " + std::to_string(i) + ")\n";
  RunResult r = run({"/bin/sh", "-c", script});
  ASSERT_EQ(r.status, 0) << r.err;
  const Value& report = r.final_report();
  ASSERT_EQ(report["processes"].size(), 51u) << r.err;
  std::set<long long> pids;
  for (const Value& p : report["processes"].array) pids.insert(p["pid"].integer());
  EXPECT_EQ(pids.size(), 51u);
  const Value& shell = report["processes"][0];
  EXPECT_EQ(shell["descriptors"].integer(), 1);
  for (size_t i = 1; i < report["processes"].size(); ++i) {
    const Value& child = report["processes"][i];
    EXPECT_EQ(child["descriptors"].integer(), 0) << i;
    EXPECT_EQ(child["stacks"].size(), 0u) << i;
    EXPECT_GE(child["from_parent"].integer(), 1) << i;
  }
}

}  // namespace
