// stacktally-run end to end: the real wrapper, the real probe and library, real
// programs; the checks read the JSON report and the files the run leaves.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json_lite.h"
#include "file_text.h"

namespace {

using json_lite::Value;

constexpr bool kThreadSanitizer = std::string_view(STACKTALLY_TEST_SANITIZER) == "thread";

std::string make_temp_dir() {
  char pattern[] = "/tmp/probe-run-test.XXXXXX";
  EXPECT_NE(mkdtemp(pattern), nullptr);
  // A program that drops to another uid must still reach the output directory
  // made inside.
  chmod(pattern, 0755);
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
                   bool without_namespaces = false, std::string preload = "",
                   std::vector<int> ignored = {})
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
      // As from a terminal, whatever started the test (a background job ignores
      // them); then the signals the case asks to be ignored.
      signal(SIGINT, SIG_DFL);
      signal(SIGQUIT, SIG_DFL);
      for (int sig : ignored) signal(sig, SIG_IGN);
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
  const std::string& work() const { return work_; }
  // What the wrapper has written to its standard error so far.
  std::string err_so_far() const { return read_file(work_ + "/stderr"); }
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

// The records each process filed beside the record files, where no receiver
// took them.
std::string filed_log_text(const std::string& dir) {
  std::string text;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d))
      if (strncmp(entry->d_name, "stacktally.log.p", 16) == 0) text += read_file(dir + "/" + entry->d_name);
    closedir(d);
  }
  return text;
}

// The library's records: in the log file, or filed by each process where the
// wrapper could not make a namespace (under qemu-user, which refuses clone with
// namespace flags).
std::string log_text(const RunResult& r) {
  const Value& log = r.final_report()["log_file"];
  return log.kind == Value::kString ? read_file(log.string) : filed_log_text(r.output_dir);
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

// The exit dump's log: its summary alone, unless every stack is asked for,
// which the library's own dump logs a record per frame.
TEST_F(ProbeRun, TheExitDumpLogsItsSummaryAloneUnlessTheFullLogIsAsked) {
  struct LogCase {
    const char* name;
    std::vector<std::string> options;
    size_t stacks;  // "Backtrace for index" records: one per recorded descriptor
  };
  const LogCase cases[] = {{"summary", {}, 0}, {"full", {"--full-log"}, 8}};
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    args.push_back(FD_LEAKS_PATH);
    RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = log_text(r);
    size_t stacks = 0;
    for (size_t at = log.find("Backtrace for index"); at != std::string::npos;
         at = log.find("Backtrace for index", at + 1))
      ++stacks;
    EXPECT_EQ(stacks, c.stacks) << log;
    // Either way the summary ends the dump, with the stack that holds the most.
    const size_t summary = log.find("find most common stack, size: 5, =\n");
    ASSERT_NE(summary, std::string::npos) << log;
    EXPECT_NE(log.find("_ZN6loader11load_config", summary), std::string::npos) << log;
    EXPECT_EQ(log.find("Backtrace for index", summary), std::string::npos) << log;
    // The report is the same: it reads the stacks from the record file.
    EXPECT_EQ(r.final_report()["processes"][0]["descriptors"].integer(), 8);
  }
}

// Where the real path matters, the sandbox's /dev/socket/logdw is the
// wrapper's socket; the report is the same.
TEST_F(ProbeRun, InTheSandboxTheLogComesThroughItsDaemonSocket) {
  RunResult r = run({"--sandbox", FD_LEAKS_PATH});
  ASSERT_EQ(r.status, 0) << r.err;
  const Value& report = r.final_report();
  if (report["log_file"].kind != Value::kString) GTEST_SKIP() << "no sandbox here: " << r.err;
  EXPECT_EQ(report["processes"][0]["descriptors"].integer(), 8);
  EXPECT_NE(read_file(report["log_file"].string).find("find most common stack, size: 5, =\n"),
            std::string::npos);
  EXPECT_EQ(r.err.find("find most common stack"), std::string::npos) << r.err;
}

TEST_F(ProbeRun, TextReportIsDemangledAndOrdered) {
  Wrapper w({"-o", make_temp_dir(), FD_LEAKS_PATH}, false);
  RunResult r = w.finish();
  ASSERT_EQ(r.status, 0);
  // Each heading, its descriptors, then its frames; frame 0 with the line of
  // its source file.
  size_t first = r.err.find("#1  5 descriptors, made by:\n");
  size_t second = r.err.find("#2  3 descriptors, made by:\n");
  EXPECT_LT(r.err.find("      0: loader::load_config(char const*, loader::Config&) ", first), second);
  EXPECT_NE(r.err.find("      0: net::SocketPool::acquire() ", second), std::string::npos);
  EXPECT_NE(first, std::string::npos) << r.err;
  EXPECT_NE(second, std::string::npos) << r.err;
  EXPECT_LT(first, second);
  for (size_t at : {first, second}) {
    if (at == std::string::npos) continue;
    const std::string frame0 = r.err.substr(at, r.err.find('\n', r.err.find("0: ", at)) - at);
    EXPECT_NE(frame0.find("fd_leaks.cpp:"), std::string::npos) << frame0;
  }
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

std::string commands(const Value& report);

TEST_F(ProbeRun, EveryProcessOfAForkAndExecGetsItsOwnSection) {
  RunResult r = run(fixture({"fork-exec"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const Value& report = r.final_report();
  // The child that execs has a section per image: the one it forked as, which
  // says what replaced it, and the one it exec'd.
  ASSERT_EQ(report["processes"].size(), 4u) << commands(report);
  std::set<long long> pids;
  for (const Value& p : report["processes"].array) pids.insert(p["pid"].integer());
  EXPECT_EQ(pids.size(), 3u);
  const Value& replaced = report["processes"][2];
  EXPECT_EQ(replaced["pid"].integer(), report["processes"][3]["pid"].integer()) << commands(report);
  EXPECT_NE(replaced["note"].string.find("exec'd into"), std::string::npos) << commands(report);
  EXPECT_EQ(replaced["descriptors"].integer(), 0);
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

std::string commands(const Value& report);

TEST_F(ProbeRun, VforkChildLeavesItsParentsRecordsAndItsNewImageIsProbed) {
  RunResult r = run(fixture({"vfork-exec"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const Value& report = r.final_report();
  // The parent and the child: a real vfork child borrows its parent's memory
  // and has no image of its own before the exec; where a sanitizer runs vfork
  // as fork, the forked image has a section of its own, saying it exec'd.
  std::set<long long> pids;
  for (const Value& p : report["processes"].array) pids.insert(p["pid"].integer());
  ASSERT_EQ(pids.size(), 2u) << commands(report);
  ASSERT_EQ(report["processes"].size(), kThreadSanitizer ? 3u : 2u) << commands(report);
  const Value& parent = report["processes"][0];
  EXPECT_EQ(parent["descriptors"].integer(), 3) << commands(report);
  for (const char* frame : {"leak_in_parent", "leak_kept_by_vfork_child", "leak_replaced_in_vfork_child"})
    EXPECT_EQ(count_of(parent, frame), 1) << frame;
  // The new image's own, and the one it kept as its parent made it; the
  // number the child replaced before the exec is not shown with the stack of
  // what it held in the parent.
  const Value& execed = process_with_frame(report, "leak_after_exec");
  EXPECT_EQ(count_of(execed, "leak_after_exec"), 2);
  EXPECT_EQ(count_of(execed, "leak_kept_by_vfork_child"), 1);
  EXPECT_EQ(count_of(execed, "leak_replaced_in_vfork_child"), 0);
  EXPECT_EQ(count_of(execed, "leak_in_parent"), 0);
  EXPECT_EQ(execed["descriptors"].integer(), 3);
  EXPECT_EQ(execed["inherited"].integer(), 1);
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
  // The probe sees the call that made it and every close: its mirror alone is
  // then right as well.
  bool mirror_sees = true;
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

const OneCase kOneCases[] = {OneCase{"open", "recorded", "leak_by_open()", 0},
                    OneCase{"recvmsg", "recorded", "leak_by_recvmsg()", 0},
                    OneCase{"syscall_openat", "recorded", "leak_by_syscall_openat()", 0},
                    OneCase{"syscall_memfd", "recorded", "leak_by_syscall_memfd()", 0},
                    OneCase{"syscall_close", "recorded", "leak_by_open_beside_a_syscall_close()", 0},
                    OneCase{"unseen_close", "recorded", "leak_by_open_beside_an_unseen_close()", 1,
                            false, false},
                    OneCase{"pidfd_open", "recorded", "leak_by_pidfd_open()", 0},
                    OneCase{"posix_openpt", "recorded", "leak_by_posix_openpt()", 0, true},
                    OneCase{"openpty", "recorded", "leak_by_openpty()", 0, true},
                    OneCase{"forkpty", "recorded", "leak_by_forkpty()", 0, true},
                    OneCase{"shm_open", "recorded", "leak_by_shm_open()", 0},
                    OneCase{"mq_open", "recorded", "leak_by_mq_open()", 0},
                    OneCase{"unseen", "unseen", "", 0, false, false},
                    OneCase{"signal_handler", "in-signal-handler", "", 0}};

INSTANTIATE_TEST_SUITE_P(Account, OneDescriptor, testing::ValuesIn(kOneCases),
                         [](const testing::TestParamInfo<OneCase>& info) { return info.param.mechanism; });

// The same descriptor when no dump can run (SIGKILL: the section comes from the
// mirror) and while the process runs (a live report: the mirror beside
// /proc/PID/fd): counted once, with the same origin and frame 0.
enum class Ending { kKilled, kLive };
void PrintTo(Ending e, std::ostream* os) { *os << (e == Ending::kKilled ? "killed" : "live"); }

std::set<int> open_descriptors(pid_t pid);

class OneDescriptorEnding : public ProbeRun,
                            public testing::WithParamInterface<std::tuple<OneCase, Ending>> {};

TEST_P(OneDescriptorEnding, CountedOnceInItsGroup) {
  const auto& [c, ending] = GetParam();
  const bool killed = ending == Ending::kKilled;
  // An emulated program's kernel table is the emulator's: its live reports
  // read the mirror alone.
  const bool mirror_alone = killed || *STACKTALLY_TEST_EMULATOR;
  if (mirror_alone && !c.mirror_sees)
    GTEST_SKIP() << "the mirror alone cannot know of a call the probe does not see";
  std::vector<std::string> args = fixture({"one", c.mechanism, killed ? "kill" : "wait"});
  Value p;
  if (killed) {
    RunResult r = run(args);
    if (r.status == 5) GTEST_SKIP() << "refused where the program runs: " << r.err;
    ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
    p = r.final_report()["processes"][0];
    EXPECT_NE(p["note"].string.find("killed by signal 9"), std::string::npos) << p["note"].string;
  } else {
    args.insert(args.begin(), {"--signal", "USR2"});
    Wrapper w(args);
    const std::string line = w.read_line();
    if (line != "ready") {
      RunResult r = w.finish();
      if (r.status == 5) GTEST_SKIP() << "refused where the program runs: " << r.err;
      FAIL() << "no ready line: " << r.err;
    }
    ASSERT_EQ(kill(w.pid(), SIGUSR2), 0);
    std::vector<Value> reports = w.reports(1, std::chrono::seconds(30));
    ASSERT_EQ(reports.size(), 1u) << "no report on the signal";
    p = reports[0]["processes"][0];
    if (!mirror_alone) {
      // Every descriptor in /proc/PID/fd but those it names as its own.
      std::set<int> all = open_descriptors(static_cast<pid_t>(p["pid"].integer()));
      for (const Value& own : p["own"].array) {
        EXPECT_EQ(all.erase(static_cast<int>(own["fd"].integer())), 1u) << own["fd"].integer();
      }
      EXPECT_EQ(p["open"].integer(), static_cast<long long>(all.size()));
    }
    ASSERT_EQ(write(w.stdin_fd(), "go\n", 3), 3);
    EXPECT_EQ(w.finish().status, 0);
  }
  EXPECT_TRUE(p["from_mirror"].boolean);
  EXPECT_EQ(p["complete"].boolean, !mirror_alone);
  EXPECT_EQ(p["descriptors"].integer(), 1);
  EXPECT_EQ(p["open"].integer(), 4) << "0, 1, 2 and the one";
  EXPECT_EQ(p["standard"].integer(), 3);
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

INSTANTIATE_TEST_SUITE_P(Account, OneDescriptorEnding,
                         testing::Combine(testing::ValuesIn(kOneCases),
                                          testing::Values(Ending::kKilled, Ending::kLive)),
                         [](const testing::TestParamInfo<std::tuple<OneCase, Ending>>& info) {
                           return std::string(std::get<0>(info.param).mechanism) +
                                  (std::get<1>(info.param) == Ending::kKilled ? "_killed" : "_live");
                         });

TEST_F(ProbeRun, NineThousandLeakedDescriptorsAreAllCounted) {
  if (*STACKTALLY_TEST_EMULATOR) GTEST_SKIP() << "9000 stack walks take too long in the " STACKTALLY_TEST_PRESET_NOTE;
  RunResult r = run(fixture({"many", "9000"}));
  if (r.status == 5) GTEST_SKIP() << "RLIMIT_NOFILE's hard limit is too low here";
  ASSERT_EQ(r.status, 0) << r.err;
  const Value& p = r.final_report()["processes"][0];
  EXPECT_EQ(p["descriptors"].integer(), 9000);
  EXPECT_EQ(count_of(p, "leak_by_open_many"), 9000);
  // 3 to 8191 have slots; the rest lie past the table, counted with the group
  // of their call site. The probe's own numbers below the table push the
  // program's up; its reserve, held above them, does not.
  long long own_below = 0;
  for (const Value& own : p["own"].array) own_below += own["fd"].integer() < 8192 ? 1 : 0;
  EXPECT_EQ(p["beyond_range"].integer(), 9003 + own_below - 8192);
  EXPECT_EQ(p["stacks"].size(), 1u);
}

TEST_F(ProbeRun, DescriptorKeptAcrossExecShowsTheStackThatMadeIt) {
  RunResult r = run(fixture({"exec-keeps"}));
  ASSERT_EQ(r.status, 0) << r.err;
  // The image the exec started: the one before it has a section of its own.
  const Value& p = r.final_report()["processes"].array.back();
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
  // The image the exec started: the one before it has a section of its own.
  const Value& p = r.final_report()["processes"].array.back();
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

struct SpawnCase {
  const char* name;
  const char* mode;
  const char* environment;  // what the program did to environ first: "", "cleared", "rebuilt"
};
void PrintTo(const SpawnCase& c, std::ostream* os) { *os << c.name; }

class SpawnForm : public ProbeRun, public testing::WithParamInterface<SpawnCase> {};

// A child started by posix_spawn, system() or popen() keeps what its parent
// left open without close-on-exec, counted with the stack that made it as
// through fork and exec, whatever the program made of its environment (the
// C library starts the shell of system() and popen() with environ as it is);
// the CI mode fails on it.
TEST_P(SpawnForm, KeptDescriptorIsCountedWithTheStackThatMadeIt) {
  if (*STACKTALLY_TEST_EMULATOR) GTEST_SKIP() << "an ARM program spawns through the emulator only by execl";
  RunResult r = run({"--error-exitcode", "99", PROBE_FIXTURE_PATH, GetParam().mode, GetParam().environment});
  ASSERT_EQ(r.status, 99) << r.err;
  const Value& report = r.final_report();
  EXPECT_EQ(report["processes"][0]["descriptors"].integer(), 0) << commands(report);
  // The fixture's own status: 6 if its environ was not given back as it left it.
  EXPECT_EQ(report["exit_status"].integer(), 0) << commands(report);
  const Value* child = nullptr;
  for (const Value& p : report["processes"].array)
    if (p["command"].string.find(" noop") != std::string::npos) child = &p;
  ASSERT_NE(child, nullptr) << commands(report);
  EXPECT_EQ((*child)["descriptors"].integer(), 1) << commands(report);
  ASSERT_EQ((*child)["stacks"].size(), 1u) << commands(report);
  EXPECT_EQ((*child)["stacks"][0]["origin"].string, "kept-across-exec");
  EXPECT_EQ((*child)["stacks"][0]["frames"][0]["name"].string, "leak_across_exec()");
  EXPECT_EQ((*child)["inherited"].integer(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Account, SpawnForm,
    testing::Values(SpawnCase{"Spawn", "spawn-keeps", ""}, SpawnCase{"System", "system-keeps", ""},
                    SpawnCase{"Popen", "popen-keeps", ""},
                    SpawnCase{"SpawnAfterClearenv", "spawn-keeps", "cleared"},
                    SpawnCase{"SystemAfterClearenv", "system-keeps", "cleared"},
                    SpawnCase{"PopenAfterClearenv", "popen-keeps", "cleared"},
                    SpawnCase{"SystemWithItsOwnEnviron", "system-keeps", "rebuilt"},
                    SpawnCase{"PopenWithItsOwnEnviron", "popen-keeps", "rebuilt"}),
    [](const testing::TestParamInfo<SpawnCase>& info) { return info.param.name; });

struct SharedTableCase {
  const char* name;
  const char* how;  // how the child ends, or what the parent does after it
  int leaked_by_child, remade_by_child, remade_by_parent;
};
void PrintTo(const SharedTableCase& c, std::ostream* os) { *os << c.name; }

class SharedTable : public ProbeRun, public testing::WithParamInterface<SharedTableCase> {};

// A clone(CLONE_FILES) child without CLONE_VM makes a descriptor in its
// parent's table and leaks it, and closes one of the parent's and makes the
// number again: the parent's section counts both with the child's stacks, not
// as unseen nor with the parent's old stack; a number the parent makes again
// after the child ended is the parent's.
TEST_P(SharedTable, ChildsCallsAreCountedInTheParentsSection) {
  const SharedTableCase& c = GetParam();
  RunResult r = run({"--error-exitcode", "99", PROBE_FIXTURE_PATH, "clone-files", c.how});
  if (r.final_report()["exit_status"].integer() == 5)
    GTEST_SKIP() << "clone(CLONE_FILES) refused where the program runs (" STACKTALLY_TEST_PRESET_NOTE ")";
  ASSERT_EQ(r.final_report()["exit_status"].integer(), 0) << r.err;
  EXPECT_EQ(r.status, 99) << r.err;
  const Value& report = r.final_report();
  const Value& parent = report["processes"][0];
  EXPECT_EQ(parent["descriptors"].integer(), 2) << commands(report);
  EXPECT_EQ(count_of(parent, "leak_in_shared_table()"), c.leaked_by_child) << commands(report);
  EXPECT_EQ(count_of(parent, "remake_in_shared_table(int)"), c.remade_by_child) << commands(report);
  EXPECT_EQ(count_of(parent, "remade_by_parent(int)"), c.remade_by_parent) << commands(report);
  EXPECT_EQ(count_of(parent, "made_before_clone()"), 0) << commands(report);
  for (const Value& s : parent["stacks"].array) EXPECT_EQ(s["origin"].string, "recorded");
  // The child's table was its parent's: no section counts them twice.
  long long total = 0;
  for (const Value& p : report["processes"].array) total += p["descriptors"].integer();
  EXPECT_EQ(total, 2) << commands(report);
}

INSTANTIATE_TEST_SUITE_P(Account, SharedTable,
                         testing::Values(SharedTableCase{"ChildReturns", "return", 1, 1, 0},
                                         SharedTableCase{"ChildCallsExit", "exit", 1, 1, 0},
                                         SharedTableCase{"ParentRemakesAfterTheChild", "parent-remakes", 0, 1, 1},
                                         SharedTableCase{"RawClone3", "clone3", 1, 1, 0},
                                         SharedTableCase{"ChildUnsharesAndClosesItsCopy", "unshare", 1, 1, 0},
                                         SharedTableCase{"ChildUnsharesThroughSyscall", "unshare-raw", 1, 1, 0},
                                         SharedTableCase{"ChildCallsUnshare", "unshare-call", 1, 1, 0},
                                         SharedTableCase{"ChildKilledAfterItsCalls", "killed", 1, 1, 0},
                                         SharedTableCase{"ParentEndsWhileTheChildRuns", "parent-first", 1, 1, 0}),
                         [](const testing::TestParamInfo<SharedTableCase>& info) { return info.param.name; });

TEST_F(ProbeRun, DescriptorFromAnExecTheProbeDidNotSeeIsInherited) {
  if (*STACKTALLY_TEST_EMULATOR) GTEST_SKIP() << "a raw execve of an ARM program needs the emulator";
  RunResult r = run(fixture({"exec-unseen"}));
  ASSERT_EQ(r.status, 0) << r.err;
  // The image the exec started: the one before it has a section of its own.
  const Value& p = r.final_report()["processes"].array.back();
  EXPECT_EQ(p["descriptors"].integer(), 0);
  EXPECT_EQ(p["inherited"].integer(), 1);
  EXPECT_EQ(p["open"].integer(), 4);
}

TEST_F(ProbeRun, ExitStatusIsTheProgramsOwn) {
  RunResult r = run(fixture({"exit-code"}));
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.final_report()["exit_status"].integer(), 3);
}

struct ErrorExitCase {
  const char* name;
  std::vector<std::string> args;  // options, then the program and its arguments
  int status;
  bool native_only = false;
};

class ErrorExitcode : public ProbeRun, public testing::WithParamInterface<ErrorExitCase> {};

// The status comes after a whole report, which says what decided it.
TEST_P(ErrorExitcode, IsTheStatusOnlyWhenAProcessLeaked) {
  if (GetParam().native_only && *STACKTALLY_TEST_EMULATOR)
    GTEST_SKIP() << "a raw execve of an ARM program needs the emulator";
  std::vector<std::string> args;
  for (std::string a : GetParam().args) args.push_back(a == "@fixture" ? PROBE_FIXTURE_PATH : a);
  RunResult r = run(args);
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  ASSERT_EQ(r.reports.size(), 1u) << r.err;
  EXPECT_TRUE(r.final_report()["finished"].boolean) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Wrapper, ErrorExitcode,
    testing::Values(
        ErrorExitCase{"LeakGivesIt", {"--error-exitcode", "42", FD_LEAKS_PATH}, 42},
        ErrorExitCase{"WithoutItTheProgramsStatus", {FD_LEAKS_PATH}, 0},
        ErrorExitCase{"ZeroTurnsItOff", {"--error-exitcode=0", FD_LEAKS_PATH}, 0},
        ErrorExitCase{"NoLeakKeepsTheProgramsStatus", {"--error-exitcode", "42", "@fixture", "exit-code"}, 3},
        ErrorExitCase{"StandardDescriptorsAreNoLeak", {"--error-exitcode", "42", "@fixture", "close-all"}, 0},
        ErrorExitCase{"InheritedIsNoLeakEvenWhenShown",
                      {"--error-exitcode", "42", "--show-all", "@fixture", "exec-unseen"}, 0, true},
        // The parent dies by SIGKILL; its leak and its child's still decide.
        ErrorExitCase{"LeakOfAKilledTreeGivesIt", {"--error-exitcode", "42", "@fixture", "kill-self"}, 42},
        ErrorExitCase{"KilledWithoutItIsTheSignalsStatus", {"@fixture", "kill-self"}, 128 + SIGKILL}),
    [](const testing::TestParamInfo<ErrorExitCase>& info) { return info.param.name; });

std::string commands(const Value& report);

// ---- CI mode: the JSON layout, suppressions, selection, baseline, folded stacks ----

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Every report line of a run, as the wrapper wrote them.
std::string report_lines(const RunResult& r) { return read_file(r.output_dir + "/../report.jsonl"); }

// Real reports of real runs against the schema, with Python's jsonschema: the
// exit report, a cut one, a live one, one with suppressions and a command
// line that is not UTF-8.
TEST_F(ProbeRun, JsonReportsOfRealRunsValidateAgainstTheSchema) {
  std::string work = make_temp_dir();
  write_file(work + "/leaks.supp", "{\n   loader\n   fun:loader::load_config*\n}\n");
  const std::string not_utf8 = "caf\xe9 \xff\xfe \xed\xa0\x80 ok-\xc3\xa9";
  std::vector<RunResult> runs;
  runs.push_back(run({FD_LEAKS_PATH, not_utf8}));
  runs.push_back(run({"--top", "1", FD_LEAKS_PATH}));
  runs.push_back(run({"--suppressions", work + "/leaks.supp", "--gen-suppressions", FD_LEAKS_PATH}));
  runs.push_back(run(fixture({"fork-exec"})));
  {
    Wrapper w({"--signal", "USR2", PROBE_FIXTURE_PATH, "hold-and-wait"});
    ASSERT_EQ(w.read_line(), "ready");
    ASSERT_EQ(kill(w.pid(), SIGUSR2), 0);
    ASSERT_EQ(w.reports(1, std::chrono::seconds(30)).size(), 1u) << w.err_so_far();
    ASSERT_EQ(write(w.stdin_fd(), "go\n", 3), 3);
    runs.push_back(w.finish());
  }
  std::string all;
  for (const RunResult& r : runs) {
    ASSERT_FALSE(r.reports.empty()) << r.err;
    all += report_lines(r);
  }
  write_file(work + "/all.jsonl", all);
  const std::string command = std::string(PYTHON3_PATH) + " " + VALIDATE_REPORT_PATH + " " +
                              REPORT_SCHEMA_PATH + " " + work + "/all.jsonl > " + work + "/valid 2>&1";
  EXPECT_EQ(system(command.c_str()), 0) << read_file(work + "/valid");
  EXPECT_EQ(read_file(work + "/valid"), std::to_string(runs.size() + 1) + " reports valid\n");

  // The argument vector word by word; each byte that is not UTF-8 comes back
  // from its \udcXX (which this reader turns into that byte).
  const Value& first = runs[0].final_report();
  EXPECT_EQ(first["version"].integer(), 1);
  ASSERT_EQ(first["argv"].size(), 2u);
  EXPECT_EQ(first["argv"][1].string, not_utf8);
  // Each process's own, from its mirror, word by word too.
  const Value& own_argv = first["processes"][0]["argv"];
  ASSERT_EQ(own_argv.size(), 2u) << report_lines(runs[0]);
  EXPECT_EQ(own_argv[1].string, not_utf8);
  const std::string line = report_lines(runs[0]);
  EXPECT_NE(line.find("caf\\udce9 \\udcff\\udcfe \\udced\\udca0\\udc80 ok-\xc3\xa9"), std::string::npos) << line;
  // What --top left out is said, not just missing.
  const Value& cut = runs[1].final_report()["processes"][0];
  EXPECT_EQ(cut["stacks"].size(), 1u);
  EXPECT_EQ(cut["stacks_left_out"].integer(), 1);
  EXPECT_EQ(cut["descriptors_left_out"].integer(), 3);
  EXPECT_EQ(runs[0].final_report()["processes"][0]["stacks_left_out"].integer(), 0);
}

struct SuppressionCase {
  const char* name;
  std::vector<std::string> files;  // one suppressions file each
  long long descriptors;           // left in the report
  std::vector<std::pair<std::string, long long>> suppressed;  // entry, descriptors
  int status;                      // with --error-exitcode 42
};

void PrintTo(const SuppressionCase& c, std::ostream* os) { *os << c.name; }

class Suppressions : public ProbeRun, public testing::WithParamInterface<SuppressionCase> {};

// On the example's two leaks: what an entry takes leaves the report and no
// longer decides the exit status; the report says what each entry took.
TEST_P(Suppressions, TakeTheirGroupsOutAndSayHowMany) {
  const SuppressionCase& c = GetParam();
  std::string work = make_temp_dir();
  std::vector<std::string> args = {"--error-exitcode", "42"};
  for (size_t i = 0; i < c.files.size(); ++i) {
    const std::string path = work + "/" + std::to_string(i) + ".supp";
    write_file(path, c.files[i]);
    args.insert(args.end(), {"--suppressions", path});
  }
  args.push_back(FD_LEAKS_PATH);
  RunResult r = run(args);
  EXPECT_EQ(r.status, c.status) << r.err;
  const Value& p = r.final_report()["processes"][0];
  EXPECT_EQ(p["descriptors"].integer(), c.descriptors);
  std::vector<std::pair<std::string, long long>> got;
  for (const Value& s : p["suppressed"].array) got.emplace_back(s["name"].string, s["descriptors"].integer());
  EXPECT_EQ(got, c.suppressed);
}

INSTANTIATE_TEST_SUITE_P(
    CiMode, Suppressions,
    testing::Values(
        SuppressionCase{"DemangledFunctionGlob",
                        {"# the loader\n{\n   loader\n   stacktally:fd\n   fun:loader::load_config(*\n}\n"},
                        3, {{"loader", 5}}, 42},
        SuppressionCase{"MangledNameThenAnyFramesThenMain",
                        {"{\n  pool\n  fun:_ZN3net10SocketPool7acquireEv\n  ...\n  fun:main\n}\n"},
                        5, {{"pool", 3}}, 42},
        SuppressionCase{"TwoFilesTakeEverythingAndTheStatusIsTheProgramsOwn",
                        {"{\n loader\n fun:*load_config*\n}\n", "leak:SocketPool"}, 0,
                        {{"loader", 5}, {"leak:SocketPool", 3}}, 0},
        SuppressionCase{"AnyFramesBeforeMainMatchesBoth", {"{\n  all\n  ...\n  fun:main\n}\n"}, 0,
                        {{"all", 8}}, 0},
        // Frame 0 first: an entry that names a caller as frame 0 matches nothing.
        SuppressionCase{"FramesAreMatchedFromFrameZero", {"{\n  caller\n  fun:main\n}\n"}, 8, {}, 42},
        SuppressionCase{"FirstMatchingEntryTakesTheGroup",
                        {"{\n first\n fun:net::*\n}\n{\n second\n fun:net::SocketPool::acquire()\n}\n"},
                        5, {{"first", 3}}, 42}),
    [](const testing::TestParamInfo<SuppressionCase>& info) { return info.param.name; });

// What --gen-suppressions prints is a file --suppressions takes, and it takes
// exactly that group.
TEST_F(ProbeRun, GeneratedSuppressionSilencesItsGroupOnly) {
  RunResult first = run({"--gen-suppressions", FD_LEAKS_PATH});
  const Value& stacks = first.final_report()["processes"][0]["stacks"];
  ASSERT_EQ(stacks.size(), 2u);
  const std::string entry = stacks[1]["suppression"].string;
  EXPECT_EQ(entry.rfind("{\n   fd-leaks-leak-2\n   stacktally:fd\n   fun:_ZN3net10SocketPool7acquireEv\n", 0), 0u)
      << entry;
  std::string work = make_temp_dir();
  write_file(work + "/generated.supp", entry);
  RunResult second = run({"--suppressions", work + "/generated.supp", FD_LEAKS_PATH});
  const Value& p = second.final_report()["processes"][0];
  EXPECT_EQ(p["descriptors"].integer(), 5);
  ASSERT_EQ(p["suppressed"].size(), 1u);
  EXPECT_EQ(p["suppressed"][0]["name"].string, "fd-leaks-leak-2");
  EXPECT_EQ(p["suppressed"][0]["descriptors"].integer(), 3);
  // The text report says it too, and prints the entries with --gen-suppressions.
  Wrapper w({"-o", work + "/out", "--suppressions", work + "/generated.supp", "--gen-suppressions",
             FD_LEAKS_PATH},
            false);
  RunResult text = w.finish();
  EXPECT_NE(text.err.find("  suppressed: 3 descriptors by fd-leaks-leak-2 (1 group)\n"), std::string::npos)
      << text.err;
  EXPECT_NE(text.err.find("{\n   fd-leaks-leak-1\n   stacktally:fd\n   fun:_ZN6loader11load_config"),
            std::string::npos)
      << text.err;
}

struct SelectionCase {
  const char* name;
  std::vector<std::string> options;
  size_t processes;
  long long left_out;
  int status;  // with --error-exitcode 42
};

void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class ProcessSelection : public ProbeRun, public testing::WithParamInterface<SelectionCase> {};

// fork-exec: the program, its forked child and the image that child execs, each
// with a leak of its own.
TEST_P(ProcessSelection, ReportsOnlyTheChosenProcesses) {
  const SelectionCase& c = GetParam();
  std::vector<std::string> args = c.options;
  args.insert(args.begin(), {"--error-exitcode", "42"});
  for (const std::string& word : fixture({"fork-exec"})) args.push_back(word);
  RunResult r = run(args);
  EXPECT_EQ(r.status, c.status) << r.err;
  const Value& report = r.final_report();
  EXPECT_EQ(report["processes"].size(), c.processes) << commands(report);
  EXPECT_EQ(report["processes_left_out"].integer(), c.left_out);
  if (std::string(c.name) == "NoChildren") {
    ASSERT_EQ(report["processes"].size(), 1u);
    EXPECT_EQ(count_of(report["processes"][0], "leak_in_parent"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    CiMode, ProcessSelection,
    // Four sections: the exec'd child has one per image.
    testing::Values(SelectionCase{"Everything", {}, 4, 0, 42},
                    SelectionCase{"NoChildren", {"--no-children"}, 1, 3, 42},
                    SelectionCase{"IgnoreTheProgramsName", {"--ignore", "probe_fix*"}, 0, 4, 0},
                    SelectionCase{"OnlyANameNoneHas", {"--only", "make", "--only", "sh"}, 0, 4, 0},
                    SelectionCase{"OnlyByGlob", {"--only", "*_fixture"}, 4, 0, 42}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return info.param.name; });

struct BaselineCase {
  const char* name;
  std::vector<std::string> options;
  const char* mode;
  int status;
};

void PrintTo(const BaselineCase& c, std::ostream* os) { *os << c.name; }

class Baseline : public ProbeRun, public testing::WithParamInterface<BaselineCase> {};

// Three descriptors of start-up, one of them closed and its number made again
// after the baseline, and two leaks: only the leaks count, and the report says
// how many it left out.
TEST_P(Baseline, LeavesOutWhatWasOpenAtTheMark) {
  const BaselineCase& c = GetParam();
  std::vector<std::string> args = c.options;
  for (const std::string& word : fixture({c.mode})) args.push_back(word);
  RunResult r;
  if (std::string(c.mode) == "baseline-wait") {
    const auto start = std::chrono::steady_clock::now();
    Wrapper w(args);
    ASSERT_EQ(w.read_line(), "ready") << w.err_so_far();
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2))
      GTEST_SKIP() << "start-up took longer than the deadline here";
    std::this_thread::sleep_until(start + std::chrono::milliseconds(3500));
    ASSERT_EQ(write(w.stdin_fd(), "go\n", 3), 3);
    EXPECT_EQ(w.read_line(), "marker called");
    r = w.finish();
  } else {
    Wrapper w(args);
    EXPECT_EQ(w.read_line(), "marker called");
    r = w.finish();
  }
  EXPECT_EQ(r.status, c.status) << r.err;
  const Value& p = r.final_report()["processes"][0];
  EXPECT_EQ(p["descriptors"].integer(), 2) << commands(r.final_report());
  EXPECT_EQ(count_of(p, "leak_after_baseline"), 2);
  EXPECT_EQ(count_of(p, "open_at_start_up"), 0);
  EXPECT_EQ(p["baseline"].integer(), 2);
  EXPECT_EQ(p["standard"].integer(), 3);
}

INSTANTIATE_TEST_SUITE_P(
    CiMode, Baseline,
    testing::Values(BaselineCase{"MarkerAtTheExitDump", {}, "baseline", 0},
                    // No dump: the mirror carries the mark.
                    BaselineCase{"MarkerWhenKilled", {}, "baseline-kill", 128 + SIGKILL},
                    BaselineCase{"AfterSeconds", {"--baseline-after", "3"}, "baseline-wait", 0}),
    [](const testing::TestParamInfo<BaselineCase>& info) { return info.param.name; });

TEST_F(ProbeRun, BaselineMarkerIsANoOpWithoutTheProbe) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    std::vector<std::string> argv;
    if (*STACKTALLY_TEST_EMULATOR) argv.push_back(STACKTALLY_TEST_EMULATOR);
    argv.insert(argv.end(), {PROBE_FIXTURE_PATH, "baseline"});
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    unsetenv("LD_PRELOAD");
    execv(a[0], a.data());
    _exit(126);
  }
  close(out[1]);
  char text[64] = {};
  ssize_t n = read(out[0], text, sizeof(text) - 1);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_GT(n, 0);
  EXPECT_STREQ(text, "marker absent\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Folded stacks, rendered by flamegraph.pl as Debian ships it: the leaking
// functions are in the picture, each weighted by its descriptors.
TEST_F(ProbeRun, FoldedStacksRenderInAFlameGraphTool) {
  std::string work = make_temp_dir();
  RunResult r = run({"--top", "1", "--folded", work + "/leaks.folded", FD_LEAKS_PATH});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string folded = read_file(work + "/leaks.folded");
  // Both groups, though --top shows one; outermost first.
  std::istringstream lines(folded);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 2u) << folded;
  // The program's name, then the C library's start (with _start before it
  // where the unwinder reaches it), main, and the leaking function last.
  EXPECT_EQ(got[0].rfind("fd-leaks;", 0), 0u) << got[0];
  const size_t start = got[0].find(";__libc_start_main;"), in_main = got[0].find(";main;loader::load_all(");
  EXPECT_NE(start, std::string::npos) << got[0];
  EXPECT_NE(in_main, std::string::npos) << got[0];
  EXPECT_LT(start, in_main) << got[0];
  EXPECT_NE(got[0].find(";loader::load_config(char const*, loader::Config&) 5"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find(";net::handle_request(net::SocketPool&, int);net::SocketPool::acquire() 3"),
            std::string::npos)
      << got[1];
  if (access(FLAMEGRAPH_PL, R_OK) != 0) FAIL() << FLAMEGRAPH_PL << " is missing: run scripts/install-deps.sh";
  const std::string command = std::string("perl ") + FLAMEGRAPH_PL + " --countname descriptors " + work +
                              "/leaks.folded > " + work + "/leaks.svg 2>" + work + "/flamegraph.err";
  ASSERT_EQ(system(command.c_str()), 0) << read_file(work + "/flamegraph.err");
  const std::string svg = read_file(work + "/leaks.svg");
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u) << svg.substr(0, 200);
  EXPECT_NE(svg.find("loader::load_config(char const*, loader::Config&amp;) (5 descriptors, 62.50%)"),
            std::string::npos);
  EXPECT_NE(svg.find("net::SocketPool::acquire() (3 descriptors, 37.50%)"), std::string::npos);
}

TEST_F(ProbeRun, ProgramKilledBySignalKeepsWhatWasAlreadyRecorded) {
  RunResult r = run(fixture({"kill-self"}));
  EXPECT_EQ(r.status, 128 + SIGKILL);
  // With -r the report says it; standard error is the program's.
  EXPECT_EQ(r.err.find("was killed by signal"), std::string::npos) << r.err;
  const Value& report = r.final_report();
  EXPECT_EQ(report["signal"].integer(), SIGKILL);
  ASSERT_EQ(report["processes"].size(), 2u);
  const Value& parent = report["processes"][0];
  EXPECT_EQ(parent["record_file"].kind, Value::kNull);
  EXPECT_NE(parent["note"].string.find("killed by signal 9"), std::string::npos);
  // It could not dump, but the mirror holds what it had when it died.
  EXPECT_EQ(count_of(parent, "leak_before_kill"), 1) << parent["note"].string;
  EXPECT_EQ(count_of(report["processes"][1], "leak_in_forked_child"), 1);
}

// A section read from the mirror of a process that SIGKILL ended gives each
// descriptor the origin its exit dump would have given it.
struct KilledGroup {
  const char* origin;
  const char* frame0;  // "" for a group without a stack
  int count;
};

struct KilledCase {
  const char* name;
  std::vector<std::string> options;  // the tool's, before the program
  const char* mode;
  const char* section_frame;  // a frame of the section's process
  int descriptors;
  std::vector<KilledGroup> groups;
  const char* absent_frame;  // no group shown may start with it
  rlim_t fd_limit = 0;       // the hard descriptor limit the case needs
};

void PrintTo(const KilledCase& c, std::ostream* os) { *os << c.name; }

std::string commands(const Value& report);

class KilledSection : public ProbeRun, public testing::WithParamInterface<KilledCase> {};

TEST_P(KilledSection, HasEveryOriginRight) {
  const KilledCase& c = GetParam();
  rlimit limit{};
  if (c.fd_limit != 0 && (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < c.fd_limit))
    GTEST_SKIP() << "a hard descriptor limit below " << c.fd_limit;
  std::vector<std::string> args = c.options;
  for (const std::string& word : fixture({c.mode})) args.push_back(word);
  RunResult r = run(args);
  const Value& section = process_with_frame(r.final_report(), c.section_frame);
  EXPECT_TRUE(section["from_mirror"].boolean) << commands(r.final_report());
  EXPECT_EQ(section["record_file"].kind, Value::kNull);
  EXPECT_EQ(section["descriptors"].integer(), c.descriptors) << commands(r.final_report());
  for (const KilledGroup& want : c.groups) {
    long long count = 0;
    for (const Value& stack : section["stacks"].array) {
      if (stack["origin"].string != want.origin) continue;
      const bool framed = !stack["frames"].array.empty();
      if (*want.frame0 ? framed && stack["frames"][0]["name"].string.rfind(want.frame0, 0) == 0 : !framed)
        count += stack["count"].integer();
    }
    EXPECT_EQ(count, want.count) << want.origin << " " << want.frame0;
  }
  if (*c.absent_frame) {
    EXPECT_EQ(count_of(section, c.absent_frame), 0);
  }
  // A forked child names the probe's own descriptors as its parent's dump does.
  for (const Value& other : r.final_report()["processes"].array) {
    if (other["record_file"].kind != Value::kString) continue;
    auto owners = [](const Value& p) {
      std::set<std::pair<long long, std::string>> out;
      for (const Value& own : p["own"].array) out.emplace(own["fd"].integer(), own["whose"].string);
      return out;
    };
    EXPECT_EQ(owners(section), owners(other));
  }
  for (const Value& stack : section["stacks"].array) {
    if (stack["origin"].string == "kept-across-exec") {
      EXPECT_FALSE(stack["program"].string.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mirror, KilledSection,
    testing::Values(
        // What the child made is its own; what it holds from its parent is
        // summed up, not repeated.
        KilledCase{"ForkedChild", {}, "fork-kill-child", "leak_in_forked_child", 1,
                   {{"recorded", "leak_in_forked_child", 1}}, "leak_in_parent"},
        // --show-all lists more groups; what counts stays the same.
        KilledCase{"ForkedChildShowingAll", {"--show-all"}, "fork-kill-child", "leak_in_forked_child", 1,
                   {{"recorded", "leak_in_forked_child", 1}, {"from-parent", "leak_in_parent", 1},
                    {"standard", "", 3}}, ""},
        // The same on numbers past the mirror's first page of slots: the
        // child's own page, and the parent's page copied at the fork.
        KilledCase{"ForkedChildHighNumbers", {}, "fork-kill-child-high", "leak_high_in_forked_child", 1,
                   {{"recorded", "leak_high_in_forked_child", 1}}, "leak_high_in_parent", 3001},
        KilledCase{"ForkedChildHighNumbersShowingAll", {"--show-all"}, "fork-kill-child-high",
                   "leak_high_in_forked_child", 1,
                   {{"recorded", "leak_high_in_forked_child", 1}, {"from-parent", "leak_high_in_parent", 1},
                    {"standard", "", 3}}, "", 3001},
        // The new image knows the stack the old one wrote before the exec.
        KilledCase{"AfterExec", {}, "exec-keeps-then-kill", "leak_before_kill", 2,
                   {{"recorded", "leak_before_kill", 1}, {"kept-across-exec", "leak_across_exec", 1}}, ""}),
    [](const testing::TestParamInfo<KilledCase>& info) { return std::string(info.param.name); });

struct StandardCase {
  const char* name;
  std::vector<std::string> options;
  const char* mode;
};
void PrintTo(const StandardCase& c, std::ostream* os) { *os << c.name; }

class MadeOnAStandardNumber : public ProbeRun, public testing::WithParamInterface<StandardCase> {};

// close(0) then open, and a dup landing on 1: each is the program's own leak,
// with the stack that made it, from a dump or from the mirror alone; the one
// standard stream it was given and kept (2) is not. descriptors means the same
// with --show-all.
TEST_P(MadeOnAStandardNumber, IsCountedWithItsStack) {
  const StandardCase& c = GetParam();
  std::vector<std::string> args = c.options;
  for (const std::string& word : {std::string("--error-exitcode"), std::string("99"),
                                  std::string(PROBE_FIXTURE_PATH), std::string(c.mode)})
    args.push_back(word);
  RunResult r = run(args);
  EXPECT_EQ(r.status, 99) << r.err;
  const Value& p = r.final_report()["processes"][0];
  EXPECT_EQ(p["descriptors"].integer(), 2) << commands(r.final_report());
  EXPECT_EQ(count_of(p, "leak_on_standard_zero"), 1) << commands(r.final_report());
  EXPECT_EQ(count_of(p, "dup_onto_standard_one"), 1) << commands(r.final_report());
  EXPECT_EQ(p["standard"].integer(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Account, MadeOnAStandardNumber,
    testing::Values(StandardCase{"AtExit", {}, "standard-made"},
                    StandardCase{"AtExitShowingAll", {"--show-all"}, "standard-made"},
                    StandardCase{"KilledFromTheMirror", {}, "standard-made-then-kill"},
                    StandardCase{"KilledShowingAll", {"--show-all"}, "standard-made-then-kill"}),
    [](const testing::TestParamInfo<StandardCase>& info) { return info.param.name; });

class PipeHolder : public ProbeRun, public testing::WithParamInterface<bool> {};

// The parent dumps its read end after the child that held the write end has
// ended and been reaped (false), or while the child still holds it (true):
// the child is named as the holder only in the second case.
TEST_P(PipeHolder, IsNamedOnlyWhileItHoldsThePipe) {
  const bool stays = GetParam();
  if (stays && *STACKTALLY_TEST_EMULATOR)
    GTEST_SKIP() << "the emulated wrapper is no subreaper: it does not wait for the child that outlives the program";
  // Waiting for the child that outlives the program, so that its dump is read.
  RunResult r = run({"--wait-children", PROBE_FIXTURE_PATH, stays ? "pipe-holder-stays" : "pipe-holder-gone"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Value& parent = r.final_report()["processes"][0];
  std::string read_end;
  for (const Value& s : parent["stacks"].array)
    for (const Value& d : s["described"].array)
      if (d["what"].string.find("(read end)") != std::string::npos) read_end = d["what"].string;
  ASSERT_FALSE(read_end.empty()) << commands(r.final_report());
  EXPECT_EQ(read_end.find("write end held by process") != std::string::npos, stays) << read_end;
}

INSTANTIATE_TEST_SUITE_P(Report, PipeHolder, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "WhileItHoldsIt" : "AfterItWasReaped");
                         });

struct KilledWords {
  const char* mode;
  const char* frame0;
  const char* what;
};
void PrintTo(const KilledWords& c, std::ostream* os) { *os << c.frame0; }

class KilledDescribed : public ProbeRun, public testing::WithParamInterface<KilledWords> {};

// A process killed before it could dump has only its mirror; its descriptors
// are still described, by what the call that made each one said.
TEST_P(KilledDescribed, ByWhatTheCallMade) {
  const KilledWords& c = GetParam();
  RunResult r = run(fixture({c.mode}));
  const Value& p = process_with_frame(r.final_report(), c.frame0);
  ASSERT_TRUE(p["from_mirror"].boolean) << commands(r.final_report());
  std::string what;
  for (const Value& s : p["stacks"].array)
    if (!s["frames"].array.empty() && s["frames"][0]["name"].string.rfind(c.frame0, 0) == 0 &&
        !s["described"].array.empty())
      what = s["described"][0]["what"].string;
  EXPECT_EQ(what, c.what) << commands(r.final_report());
}

INSTANTIATE_TEST_SUITE_P(
    Mirror, KilledDescribed,
    testing::Values(KilledWords{"kill-self", "leak_before_kill", "/dev/null (when it was made)"},
                    KilledWords{"standard-made-then-kill", "leak_on_standard_zero", "/dev/null (when it was made)"},
                    // A copy of a descriptor the probe has no words for.
                    KilledWords{"standard-made-then-kill", "dup_onto_standard_one", "made by dup() (when it was made)"}),
    [](const testing::TestParamInfo<KilledWords>& info) { return std::string(info.param.frame0); });

// C code without unwind tables (gcc's default for C on 32-bit ARM): where no
// walker can step out of it, the report names the object that lacks them and
// says what to build it with; where the walk still finds the frames (x86_64,
// whose gcc makes the tables anyway), both code paths have their stacks.
// Either way all eight leaks count.
class WithoutUnwindTables : public ProbeRun, public testing::WithParamInterface<bool> {};

TEST_P(WithoutUnwindTables, GetsItsTrueCause) {
  const bool killed = GetParam();
  std::vector<std::string> args = {"--error-exitcode", "99", NO_UNWIND_TABLES_PATH};
  if (killed) args.push_back("kill");
  RunResult r = run(args);
  EXPECT_EQ(r.status, 99) << r.err;
  const Value& p = r.final_report()["processes"][0];
  EXPECT_EQ(p["descriptors"].integer(), 8) << commands(r.final_report());
  // A whole stack or the caller alone: each code path by its own function,
  // named by the symbol table or, for a frame known by its offset alone, by
  // the debug information.
  auto made_by = [&](const std::string& function) {
    long long total = 0;
    for (const Value& s : p["stacks"].array) {
      if (s["frames"].array.empty()) continue;
      const Value& f = s["frames"][0];
      const bool named = f["name"].string.rfind(function, 0) == 0 ||
                         (!f["source"].array.empty() && f["source"][0]["function"].string == function);
      if (named) total += s["count"].integer();
    }
    return total;
  };
  EXPECT_EQ(made_by("open_config"), 5) << commands(r.final_report());
  EXPECT_EQ(made_by("open_socket"), 3) << commands(r.final_report());
  for (const Value& s : p["stacks"].array) {
    if (s["origin"].string != "unseen") continue;
    ASSERT_EQ(s.object.count("cause"), 1u) << "an unseen group without its cause";
    EXPECT_NE(s["cause"].string.find("no_unwind_tables has no unwind tables"), std::string::npos)
        << s["cause"].string;
    EXPECT_NE(s["cause"].string.find("-funwind-tables"), std::string::npos) << s["cause"].string;
    EXPECT_NE(s["cause"].string.find("the stack may be partial"), std::string::npos) << s["cause"].string;
  }
}

// From its dump, or from the mirror alone after a SIGKILL.
INSTANTIATE_TEST_SUITE_P(Account, WithoutUnwindTables, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Killed" : "AtExit");
                         });

// The mirror's stack slots go back as the last descriptor of each stack
// closes: after 1500 code paths opened and closed (more than the mirror has
// slots), a leak made later still has its stack when the mirror is all the
// report has.
TEST_F(ProbeRun, MirrorNamesALeakMadeAfterMoreCodePathsThanItHasSlots) {
  RunResult r = run({"--error-exitcode", "99", PROBE_FIXTURE_PATH, "many-paths-then-kill"});
  EXPECT_EQ(r.status, 99) << r.err;
  const Value& p = r.final_report()["processes"][0];
  EXPECT_EQ(p["descriptors"].integer(), 1) << commands(r.final_report());
  EXPECT_EQ(count_of(p, "leak_in_parent"), 1) << commands(r.final_report());
}

// 1020 stacks held at once, four short of the mirror's groups, after others
// closed: each held one still gets its stack in a report from the mirror.
TEST_F(ProbeRun, MirrorGivesEveryHeldStackItsGroupAfterClosedOnes) {
  RunResult r = run({"--top", "2000", PROBE_FIXTURE_PATH, "closed-paths-then-many-held"});
  if (r.status == 77) GTEST_SKIP() << "no room for 1100 descriptors here";
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
  const Value& p = r.final_report()["processes"][0];
  EXPECT_EQ(count_of(p, "hold_path"), 1020) << commands(r.final_report());
}

TEST_F(ProbeRun, TerminationRequestDumpsBeforeTheProgramDies) {
  RunResult r = run(fixture({"term-self"}));
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.err.find("was killed by signal"), std::string::npos) << r.err;
  const Value& p = r.final_report()["processes"][0];
  EXPECT_EQ(count_of(p, "leak_before_kill"), 2);
}

TEST_F(ProbeRun, SandboxWithoutNamespacesSaysSoAndTheRecordsAreFiledBesideTheRecordFiles) {
  RunResult r = Wrapper({"--sandbox", FD_LEAKS_PATH}, true, true).finish();
  if (r.status == 126) GTEST_SKIP() << "cannot forbid user namespaces for the test here";
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("stacktally-run: no private namespace for the log socket (clone(CLONE_NEWUSER | CLONE_NEWNS): "),
            std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("stacktally: "), std::string::npos) << r.err;
  EXPECT_NE(filed_log_text(r.output_dir).find("stacktally: find most common stack, size: 5, =\n"),
            std::string::npos);
  const Value& report = r.final_report();
  EXPECT_EQ(report["log_file"].kind, Value::kNull);
  const Value& process = report["processes"][0];
  EXPECT_EQ(process["descriptors"].integer(), 8);
  // The section says where they went.
  const auto remarks = process.object.find("remarks");
  ASSERT_NE(remarks, process.object.end());
  ASSERT_EQ(remarks->second.size(), 1u);
  EXPECT_NE(remarks->second[0].string.find(" missed the log receiver and went to " + r.output_dir +
                                           "/stacktally.log.p"),
            std::string::npos)
      << remarks->second[0].string;
}

// The report on the wrapper's signal, where namespaces can be made and where
// they cannot: it reads the probe's mirror either way, and the program gets no
// signal.
class SignalReport : public ProbeRun, public testing::WithParamInterface<bool> {};

TEST_P(SignalReport, ShowsWhatIsOpenWhileTheProgramRuns) {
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

// One command line: what it exits with and the first line it prints (on
// standard output for --help and --version, standard error otherwise).
struct BadInput {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* first_line;  // a prefix of it, with @work and the like filled in
  // A usage error: one more line that points to --help, and nothing after it.
  bool try_help = false;
  bool on_stdout = false;
  bool native_only = false;  // an emulator would run what the kernel refuses
  const char* file_text = nullptr;  // written to @file before the run, when given
};

class BadInputTest : public testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, GetsItsMessageAndStatusAndRunsNothing) {
  if (GetParam().native_only && *STACKTALLY_TEST_EMULATOR)
    GTEST_SKIP() << "the emulator, not the kernel, judges the program here";
  std::string work = make_temp_dir();
  std::string marker = work + "/ran";
  std::string not_executable = work + "/plain-file";
  close(open(not_executable.c_str(), O_CREAT | O_WRONLY, 0644));
  // Executable, but neither a binary the kernel knows nor a script.
  std::string garbage = work + "/garbage";
  int fd = open(garbage.c_str(), O_CREAT | O_WRONLY, 0755);
  ASSERT_EQ(write(fd, "\x01\x02\x03\x04", 4), 4);
  close(fd);
  const std::string file = work + "/file";
  if (GetParam().file_text != nullptr) {
    std::ofstream out(file, std::ios::binary);
    out << GetParam().file_text;
  }
  auto fill = [&](std::string a) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"@marker", marker},
                              {"@fixture", PROBE_FIXTURE_PATH},
                              {"@plain", not_executable},
                              {"@garbage", garbage},
                              {"@file", file},
                              {"@work", work}})
      for (size_t at; (at = a.find(key)) != std::string::npos;) a.replace(at, key.size(), value);
    return a;
  };
  std::vector<std::string> args;
  for (const std::string& a : GetParam().args) args.push_back(fill(a));
  Wrapper w(args, false);
  RunResult r = w.finish();
  const std::string& text = GetParam().on_stdout ? r.out : r.err;
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_EQ(first.rfind(fill(GetParam().first_line), 0), 0u) << text;
  const std::string try_help = "Try 'stacktally-run --help' for more information.\n";
  if (GetParam().try_help) {
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), try_help) << "the whole help came: " << r.err;
  } else {
    EXPECT_EQ(r.err.find(try_help), std::string::npos) << r.err;
  }
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the program ran";
}

// Most rows end with a program that would leave the marker if it ran.
#define RUNS "@fixture", "marker", "@marker"
INSTANTIATE_TEST_SUITE_P(
    Wrapper, BadInputTest,
    testing::Values(
        BadInput{"NoProgram", {}, 125, "stacktally-run: no program given", true},
        BadInput{"OnlyOptions", {"--json", "--"}, 125, "stacktally-run: no program given", true},
        BadInput{"ReportDirWithAProgram", {"--report-dir", "@work", RUNS}, 125,
                 "stacktally-run: --report-dir runs nothing, but a program was given: @fixture", true},
        BadInput{"ReportDirMissing", {"--report-dir", "@work/missing"}, 125,
                 "stacktally-run: cannot read the records in @work/missing: No such file or directory"},
        BadInput{"ReportDirAFile", {"--report-dir", "@plain"}, 125,
                 "stacktally-run: cannot read the records in @plain: Not a directory"},
        BadInput{"MissingShortArgument", {"-o"}, 125,
                 "stacktally-run: option requires an argument -- 'o'", true},
        BadInput{"MissingLongArgument", {"--output"}, 125,
                 "stacktally-run: option '--output' requires an argument", true},
        BadInput{"MissingLastArgument", {"--top"}, 125,
                 "stacktally-run: option '--top' requires an argument", true},
        BadInput{"UnrecognizedLong", {"--x", RUNS}, 125,
                 "stacktally-run: unrecognized option '--x'", true},
        BadInput{"InvalidShort", {"-z", RUNS}, 125, "stacktally-run: invalid option -- 'z'", true},
        BadInput{"Ambiguous", {"--s", "USR1", RUNS}, 125,
                 "stacktally-run: option '--s' is ambiguous", true},
        BadInput{"ArgumentToAFlag", {"--json=yes", RUNS}, 125,
                 "stacktally-run: option '--json' doesn't allow an argument", true},
        BadInput{"BadSignal", {"--signal", "NOPE", RUNS}, 125,
                 "stacktally-run: not a signal that can carry a report: NOPE", true},
        BadInput{"ChildSignal", {"--signal", "CHLD", RUNS}, 125,
                 "stacktally-run: not a signal that can carry a report: CHLD", true},
        BadInput{"BadTop", {"--top", "0", RUNS}, 125,
                 "stacktally-run: --top wants a positive number, not 0", true},
        BadInput{"BadEvery", {"--every", "1s", RUNS}, 125,
                 "stacktally-run: --every wants a positive number of seconds, not 1s", true},
        BadInput{"ErrorExitcodeTooLarge", {"--error-exitcode", "256", RUNS}, 125,
                 "stacktally-run: --error-exitcode wants a status from 0 to 255, not 256", true},
        BadInput{"ErrorExitcodeNegative", {"--error-exitcode=-1", RUNS}, 125,
                 "stacktally-run: --error-exitcode wants a status from 0 to 255, not -1", true},
        BadInput{"Help", {"--help", RUNS}, 0,
                 "usage: stacktally-run [options] [--] PROGRAM [ARGS...]", false, true},
        BadInput{"HelpAfterOtherOptions", {"--json", "-h", RUNS}, 0,
                 "usage: stacktally-run [options] [--] PROGRAM [ARGS...]", false, true},
        BadInput{"Version", {"--version", RUNS}, 0, "stacktally-run " STACKTALLY_TEST_VERSION,
                 false, true},
        // The program's own --help is the program's.
        BadInput{"OptionsEndAtTheProgram", {"/nonexistent/program", "--help"}, 127,
                 "stacktally-run: cannot run /nonexistent/program: No such file or directory"},
        BadInput{"NonexistentProgram", {"/nonexistent/program"}, 127,
                 "stacktally-run: cannot run /nonexistent/program: No such file or directory"},
        BadInput{"ProgramNotOnPath", {"no-such-program-anywhere"}, 127,
                 "stacktally-run: cannot run no-such-program-anywhere: No such file or directory"},
        BadInput{"UnderAFile", {"@plain/program"}, 127,
                 "stacktally-run: cannot run @plain/program: Not a directory"},
        BadInput{"NotExecutable", {"@plain"}, 126,
                 "stacktally-run: cannot run @plain: Permission denied"},
        BadInput{"Directory", {"@work"}, 126, "stacktally-run: cannot run @work: Is a directory"},
        BadInput{"ExecFormatError", {"@garbage"}, 126,
                 "stacktally-run: cannot run @garbage: Exec format error", false, false, true},
        BadInput{"DirectoryUnderAFile", {"-o", "@plain/out", RUNS}, 125,
                 "stacktally-run: cannot make the output directory @plain/out: Not a directory"},
        BadInput{"UnwritableDirectory", {"-o", "/proc/self", RUNS}, 125,
                 "stacktally-run: cannot write to the output directory /proc/self: "},
        BadInput{"ReportInAMissingDirectory", {"-r", "@work/missing/report", RUNS}, 125,
                 "stacktally-run: cannot write the report to @work/missing/report: No such file or directory"},
        BadInput{"ReportIsADirectory", {"-r", "@work", RUNS}, 125,
                 "stacktally-run: cannot write the report to @work: Is a directory"},
        BadInput{"MissingSuppressionsArgument", {"--suppressions"}, 125,
                 "stacktally-run: option '--suppressions' requires an argument", true},
        BadInput{"SuppressionsMissing", {"--suppressions", "@work/none.supp", RUNS}, 125,
                 "stacktally-run: cannot read the suppressions @work/none.supp"},
        BadInput{"SuppressionsUnknownLine", {"--suppressions", "@file", RUNS}, 125,
                 "stacktally-run: @file:4: expected fun:GLOB, obj:GLOB, src:GLOB, ... or '}', not 'file:a.c'",
                 false, false, false, "# one entry\n{\n  name\n  file:a.c\n}\n"},
        BadInput{"SuppressionsNotClosed", {"--suppressions", "@file", RUNS}, 125,
                 "stacktally-run: @file:3: the entry opened at line 2 is not closed", false, false,
                 false, "\n{\n  name\n"},
        BadInput{"SuppressionsWithoutFrames", {"--suppressions", "@file", RUNS}, 125,
                 "stacktally-run: @file:3: the entry 'name' has no frame line (fun:, obj:, src: or ...)",
                 false, false, false, "{\n  name\n}\n"},
        BadInput{"SuppressionsOutsideAnEntry", {"--suppressions", "@file", RUNS}, 125,
                 "stacktally-run: @file:1: expected '{' to open an entry, or a leak: line, not "
                 "'fun:main'", false, false, false, "fun:main\n"},
        BadInput{"OnlyEmpty", {"--only=", RUNS}, 125, "stacktally-run: --only wants a glob, not nothing",
                 true},
        BadInput{"IgnoreEmpty", {"--ignore", "", RUNS}, 125,
                 "stacktally-run: --ignore wants a glob, not nothing", true},
        BadInput{"BaselineAfterZero", {"--baseline-after", "0", RUNS}, 125,
                 "stacktally-run: --baseline-after wants seconds from 1 to 86400, not 0", true},
        BadInput{"BaselineAfterNotANumber", {"--baseline-after", "2s", RUNS}, 125,
                 "stacktally-run: --baseline-after wants seconds from 1 to 86400, not 2s", true},
        BadInput{"FoldedEmpty", {"--folded=", RUNS}, 125, "stacktally-run: --folded wants a file name",
                 true},
        BadInput{"FoldedInAMissingDirectory", {"--folded", "@work/missing/f", RUNS}, 125,
                 "stacktally-run: cannot write the folded stacks to @work/missing/f: No such file or "
                 "directory"},
        BadInput{"FoldedIsADirectory", {"--folded", "@work", RUNS}, 125,
                 "stacktally-run: cannot write the folded stacks to @work: Is a directory"}),
    [](const testing::TestParamInfo<BadInput>& info) { return info.param.name; });
#undef RUNS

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

// What pid holds that it made itself: 0, 1 and 2 came from outside, and the
// library's own descriptors (the unwinder keeps a pipe) were made before the
// program ran.
std::set<int> programs_own_descriptors(pid_t pid) {
  std::set<int> fds = open_descriptors(pid);
  std::set<int> library = library_descriptors();
  EXPECT_FALSE(fds.empty());
  for (int fd : {0, 1, 2}) fds.erase(fd);
  // A program may have put its own descriptor on one of those numbers (a shell's
  // "exec 3<file" does): only a number that still holds a pipe is the library's.
  for (int fd : library) {
    char target[256] = {};
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 && strncmp(target, "pipe:", 5) == 0)
      fds.erase(fd);
  }
  // The probe's reserve: its mirror's file, held at the top of the numbers.
  for (auto it = fds.begin(); it != fds.end();) {
    char target[512] = {};
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(*it);
    const bool mirror = readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
                        strstr(target, "/stacktally-run.") != nullptr && strstr(target, "/p") != nullptr;
    it = mirror ? fds.erase(it) : std::next(it);
  }
  return fds;
}

// Runs a program that says "ready" and then waits on its standard input; asks for
// a report by signal and compares it with /proc/PID/fd taken while the program
// still waits.
void check_against_proc(const std::vector<std::string>& command, int expect_at_least,
                        bool only_the_account = false) {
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
  const pid_t pid = static_cast<pid_t>(p["pid"].integer());
  std::set<int> fds = programs_own_descriptors(pid);
  std::string listing;
  for (int fd : fds) listing += " " + std::to_string(fd);
  if (!only_the_account) {
    EXPECT_EQ(p["descriptors"].integer(), static_cast<long long>(fds.size())) << "open:" << listing;
  }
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

// ---- how the program runs and how it ends ---------------------------------------

// The program's own output and status when it runs bare, for the comparison with
// a run under the wrapper.
struct Bare {
  int status;
  std::string out;
};

Bare run_bare(const std::vector<std::string>& command) {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    std::vector<char*> a;
    for (const std::string& word : command) a.push_back(const_cast<char*>(word.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(126);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof(buffer))) > 0) text.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

const Value* process_with_command(const Value& report, const std::string& part) {
  for (const Value& p : report["processes"].array)
    if (p["command"].string.find(part) != std::string::npos) return &p;
  return nullptr;
}

const Value* process_holding(const Value& report, long long descriptors) {
  for (const Value& p : report["processes"].array)
    if (p["descriptors"].integer() == descriptors) return &p;
  return nullptr;
}

std::string commands(const Value& report) {
  std::string out;
  for (const Value& p : report["processes"].array)
    out += std::to_string(p["pid"].integer()) + " [" + p["command"].string + "] " +
           std::to_string(p["descriptors"].integer()) + " " +
           (p.object.count("note") != 0 ? p["note"].string : p["record_file"].string) + "\n";
  return out;
}

// ---- every shape a process of the tree takes ----------------------------------

// A leaking program reached through execs and environments of every common
// shape: its leak is counted under its own section, every image before it has
// its own, and the CI mode fails on it.
struct Shape {
  const char* name;
  // Run through /bin/sh -c, with P for the leaking program and D for a scratch
  // directory (for the scripts a case writes).
  const char* command;
  const char* needs = nullptr;  // a program the case cannot run without
  size_t images_before = 0;     // execs of the leaking program's pid before it ran
};
void PrintTo(const Shape& c, std::ostream* os) { *os << c.name; }

class ProcessShape : public RealProgram, public testing::WithParamInterface<Shape> {};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

TEST_P(ProcessShape, LeakIsCountedInItsOwnImagesSection) {
  const Shape& c = GetParam();
  if (c.needs != nullptr && access(c.needs, X_OK) != 0) GTEST_SKIP() << "no " << c.needs;
  const std::string dir = make_temp_dir();
  write_file(dir + "/leak.sh", std::string("#!/usr/bin/env bash\nexec ") + FD_LEAKS_PATH + "\n");
  chmod((dir + "/leak.sh").c_str(), 0755);
  const std::string command = replace_all(replace_all(c.command, "P", FD_LEAKS_PATH), "D", dir);
  RunResult r = run({"--error-exitcode", "99", "/bin/sh", "-c", command});
  EXPECT_EQ(r.status, 99) << r.err;
  const Value& report = r.final_report();
  const Value* leaker = process_holding(report, 8);
  ASSERT_NE(leaker, nullptr) << commands(report);
  EXPECT_EQ(count_of(*leaker, "loader::load_config"), 5) << commands(report);
  EXPECT_EQ(count_of(*leaker, "net::SocketPool::acquire"), 3) << commands(report);
  EXPECT_NE((*leaker)["command"].string.find("fd-leaks"), std::string::npos) << commands(report);
  // Its record file lies in a directory named after its own program, not
  // after an image before it.
  const std::string record = (*leaker)["record_file"].string;
  EXPECT_EQ(record.substr(0, r.output_dir.size() + 2 + std::to_string((*leaker)["pid"].integer()).size()),
            r.output_dir + "/p" + std::to_string((*leaker)["pid"].integer()))
      << record;
  EXPECT_NE(record.find(".fd-leaks/track_u"), std::string::npos) << record;
  // Each image of that pid before it: its own section, in the order they ran,
  // each saying what replaced it.
  std::vector<const Value*> images;
  for (const Value& p : report["processes"].array)
    if (p["pid"].integer() == (*leaker)["pid"].integer()) images.push_back(&p);
  ASSERT_GE(images.size(), c.images_before + 1) << commands(report);
  EXPECT_EQ(images.back(), leaker) << commands(report);
  for (size_t i = 0; i + 1 < images.size(); ++i)
    EXPECT_NE((*images[i])["note"].string.find("exec'd into"), std::string::npos) << commands(report);
}

INSTANTIATE_TEST_SUITE_P(
    Wrapper, ProcessShape,
    testing::Values(Shape{"ExecOnce", "exec nice P", nullptr, 2},
                    Shape{"ExecTwiceNiceNice", "exec nice nice P", nullptr, 3},
                    Shape{"EnvBashExec", "exec env bash -c 'exec P'", nullptr, 3},
                    Shape{"BashExecEnv", "exec bash -c 'exec env P'", nullptr, 3},
                    Shape{"EnvScriptEndingInExec", "exec D/leak.sh", nullptr, 3},
                    Shape{"CleanedEnvironment", "exec env -i P", nullptr, 2},
                    Shape{"CleanedEnvironmentTwice", "env -i env -i P"},
                    Shape{"PythonSubprocessWithEmptyEnv",
                          "/usr/bin/python3 -c \"import subprocess; subprocess.run(['P'], env={})\"",
                          "/usr/bin/python3"},
                    Shape{"PythonPosixSpawnWithEmptyEnv",
                          "/usr/bin/python3 -c \"import os; os.waitpid(os.posix_spawn('P', ['P'], {}), 0)\"",
                          "/usr/bin/python3"},
                    Shape{"PyenvShim", "/root/.pyenv/shims/python3 -c \"import os; os.execv('P', ['P'])\"",
                          "/root/.pyenv/shims/python3", 3}),
    [](const testing::TestParamInfo<Shape>& info) { return info.param.name; });

// Turned off, a cleaned environment runs its program bare: nothing is counted
// there, and the section of the image that exec'd says why.
TEST_F(RealProgram, NoFollowEnvLeavesACleanedEnvironmentAlone) {
  RunResult r = run({"--no-follow-env", "--error-exitcode", "99", "/bin/sh", "-c",
                     std::string("exec env -i ") + FD_LEAKS_PATH});
  EXPECT_EQ(r.status, 0) << r.err;
  const Value& report = r.final_report();
  EXPECT_EQ(process_holding(report, 8), nullptr) << commands(report);
  const Value* env = nullptr;
  for (const Value& p : report["processes"].array)
    if (p["command"].string.rfind("env -i", 0) == 0) env = &p;
  ASSERT_NE(env, nullptr) << commands(report);
  EXPECT_NE((*env)["note"].string.find("which the probe cannot enter"), std::string::npos)
      << commands(report);
}

// With system() and popen() the probe changes nothing the program can see but
// the shell's environment: the same signals ignored and blocked around
// system(), no other popen stream in a popen child, the same statuses, and
// environ given back as the program left it.
TEST_F(RealProgram, SystemAndPopenBehaveAsBare) {
  if (*STACKTALLY_TEST_EMULATOR) GTEST_SKIP() << "an ARM program spawns through the emulator only by execl";
  for (const char* environment : {"", "cleared"}) {
    SCOPED_TRACE(std::string("environment: ") + (*environment ? environment : "as given"));
    Bare bare = run_bare({PROBE_FIXTURE_PATH, "shell-semantics", environment});
    ASSERT_EQ(bare.status, 0) << bare.out;
    EXPECT_EQ(bare.out, std::string("SIGCHLD blocked 1\nSIGINT, SIGQUIT ignored 3\nsystem 7\n"
                                    "second popen holds the first: no\npclose second 0\npclose first 0\n"
                                    "pclose of exit 3: 768\nenviron ") +
                            (*environment ? "null" : "set") + "\n");
    RunResult r = run({PROBE_FIXTURE_PATH, "shell-semantics", environment});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, bare.out);
  }
}

// The swap of environ is shared by threads that start shells at once, and an
// edit the program makes while a shell runs is its own: nothing crashes,
// every shell runs, environ is given back, the edit stands, as bare.
TEST_F(RealProgram, ShellsStartedByThreadsFromAnEmptiedEnvironmentAllRun) {
  if (*STACKTALLY_TEST_EMULATOR) GTEST_SKIP() << "an ARM program spawns through the emulator only by execl";
  const std::vector<std::string> command = {PROBE_FIXTURE_PATH, "system-threads",
                                            STACKTALLY_TEST_SLOW ? "10" : "40"};
  const Bare bare = run_bare(command);
  EXPECT_EQ(bare.out, "failures 0, environ emptied, FIXTURE_EDIT set\n");
  RunResult r = run(command);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, bare.out) << r.err;
}

// The probe's clone passes a clone that shares no table on as it came, its
// optional arguments included (the parent's copy of the child's id, which
// qemu-user does not write even bare).
TEST_F(ProbeRun, CloneThatSharesNoTableGoesThroughWithItsArguments) {
  std::vector<std::string> command = {PROBE_FIXTURE_PATH, "clone-plain"};
  if (*STACKTALLY_TEST_EMULATOR) command.insert(command.begin(), STACKTALLY_TEST_EMULATOR);
  const Bare bare = run_bare(command);
  if (!*STACKTALLY_TEST_EMULATOR) {
    EXPECT_EQ(bare.status, 0);
  }
  RunResult r = run({PROBE_FIXTURE_PATH, "clone-plain"});
  EXPECT_EQ(r.status, bare.status) << r.err;
  EXPECT_TRUE(r.final_report()["finished"].boolean) << r.err;
}

// A real program that empties its environment and then calls system().
TEST_F(RealProgram, SystemAfterPythonClearedItsEnvironmentIsFollowed) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const std::string script = std::string("import os; os.environ.clear(); os.system('") + FD_LEAKS_PATH + "')";
  for (bool follow : {true, false}) {
    SCOPED_TRACE(follow ? "following" : "--no-follow-env");
    std::vector<std::string> args = {"--error-exitcode", "99", "/usr/bin/python3", "-c", script};
    if (!follow) args.insert(args.begin(), "--no-follow-env");
    RunResult r = run(args);
    EXPECT_EQ(r.status, follow ? 99 : 0) << r.err;
    const Value* leaker = process_holding(r.final_report(), 8);
    if (!follow) {
      EXPECT_EQ(leaker, nullptr) << commands(r.final_report());
      continue;
    }
    ASSERT_NE(leaker, nullptr) << commands(r.final_report());
    EXPECT_EQ(count_of(*leaker, "loader::load_config"), 5) << commands(r.final_report());
    EXPECT_EQ(count_of(*leaker, "net::SocketPool::acquire"), 3) << commands(r.final_report());
  }
}

// The program ends and leaves a background job: the live reports made while
// the job runs know the program has gone, rather than calling it unreached.
TEST_F(RealProgram, LiveReportAfterTheProgramEndedSaysSo) {
  RunResult r = run({"--wait-children", "--every", "1", "/bin/sh", "-c", "exec 7</etc/hosts; sleep 2.5 & exit 0"});
  ASSERT_EQ(r.status, 0) << r.err;
  int after_end = 0;
  for (const Value& report : r.reports) {
    if (report["when"].string != "every") continue;
    const Value& program = report["processes"][0];
    EXPECT_EQ(program["note"].string.find("has not reached it"), std::string::npos) << program["note"].string;
    if (program["note"].string.rfind("it has ended: exited with status 0", 0) == 0) ++after_end;
    // The job still runs, with what it was handed across the exec.
    EXPECT_NE(process_with_command(report, "sleep 2.5"), nullptr) << commands(report);
  }
  EXPECT_GE(after_end, 1) << r.err;
  EXPECT_EQ(r.final_report()["processes"][0]["descriptors"].integer(), 1) << commands(r.final_report());
}

// --every keeps its schedule while the wrapper takes a signal more often than
// the period: orphans of the shell end, and are reaped, every 0.25 s.
TEST_F(RealProgram, EveryKeepsItsPeriodWhileChildrenEndMoreOften) {
  RunResult r = run({"--every", "1", "/bin/sh", "-c",
                     "i=0; while [ $i -lt 20 ]; do (sleep 0.2 &); sleep 0.25; i=$((i+1)); done"});
  ASSERT_EQ(r.status, 0) << r.err;
  int every = 0;
  for (const Value& report : r.reports) every += report["when"].string == "every" ? 1 : 0;
  // About five seconds of run: a report each second, less what a loaded
  // machine delays. Restarting the wait at each reap made none at all.
  EXPECT_GE(every, 3) << r.err;
  EXPECT_LE(every, 7) << r.err;
}

struct KnownGroup {
  const char* name;
  std::vector<std::string> command;  // run in a fresh directory with a Makefile and s.sh
  const char* frame0;                // of the group every run of it shows
  const char* entry;                 // the suppression that silences it
};

void PrintTo(const KnownGroup& c, std::ostream* os) { *os << c.name; }

class KnownGroupSuppressed : public RealProgram, public testing::WithParamInterface<KnownGroup> {};

// Groups that show in every run of a common tool, as they really are (frame 0
// as recorded), silenced by a short entry: the run then passes --error-exitcode.
TEST_P(KnownGroupSuppressed, LeavesNothingToFailOn) {
  const KnownGroup& c = GetParam();
  if (access(c.command[0].c_str(), X_OK) != 0) GTEST_SKIP() << "no " << c.command[0];
  std::string work = make_temp_dir();
  write_file(work + "/Makefile", "all: a b\na:\n\t@sleep 0.2\nb:\n\t@sleep 0.2\n");
  write_file(work + "/s.sh", "echo hi\n");
  write_file(work + "/known.supp", c.entry);
  std::vector<std::string> in_work = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", work};
  in_work.insert(in_work.end(), c.command.begin(), c.command.end());
  // The built-in entries would take these groups first.
  in_work.insert(in_work.begin(), "--no-default-suppressions");
  RunResult bare = run(in_work);
  const Value* leaking = process_holding(bare.final_report(), 1);
  ASSERT_NE(leaking, nullptr) << commands(bare.final_report());
  EXPECT_EQ(count_of(*leaking, c.frame0), 1) << commands(bare.final_report());
  std::vector<std::string> args = {"--error-exitcode", "42", "--suppressions", work + "/known.supp"};
  args.insert(args.end(), in_work.begin(), in_work.end());
  RunResult r = run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  long long suppressed = 0;
  for (const Value& p : r.final_report()["processes"].array) {
    EXPECT_EQ(p["descriptors"].integer(), 0) << commands(r.final_report());
    for (const Value& s : p["suppressed"].array) suppressed += s["descriptors"].integer();
  }
  EXPECT_EQ(suppressed, 1);
}

INSTANTIATE_TEST_SUITE_P(
    CiMode, KnownGroupSuppressed,
    testing::Values(
        // A parallel make gives each job but one a pipe for standard input.
        KnownGroup{"MakeBadStdin", {"/usr/bin/make", "-s", "-j2"}, "get_bad_stdin",
                   "{\n   make-bad-stdin\n   stacktally:fd\n   fun:get_bad_stdin\n   fun:child_execute_job\n}\n"},
        // bash reads a script through descriptor 255.
        KnownGroup{"BashScriptAt255", {"/bin/bash", "s.sh"}, "move_to_high_fd",
                   "{\n   bash-script\n   fun:move_to_high_fd\n   fun:main\n}\n"}),
    [](const testing::TestParamInfo<KnownGroup>& info) { return std::string(info.param.name); });

// The wrapper takes every name the probe takes: one table of names serves both.
class SignalName : public ProbeRun, public testing::WithParamInterface<const char*> {};

TEST_P(SignalName, IsTakenForTheReport) {
  RunResult r = run({"--signal", GetParam(), PROBE_FIXTURE_PATH, "exit-code"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err.find("not a signal that can carry a report"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Wrapper, SignalName,
                         testing::Values("TERM", "SIGTERM", "usr2", "RTMIN+1", "SIGRTMAX-2", "12"),
                         [](const auto& info) {
                           std::string name;
                           for (const char* c = info.param; *c != '\0'; ++c)
                             name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

struct ForwardCase {
  const char* name;
  int signal;
};

class SignalToTheWrapper : public ProbeRun, public testing::WithParamInterface<ForwardCase> {};

TEST_P(SignalToTheWrapper, ReachesTheProgramAndItsStatusComesBack) {
  if (kThreadSanitizer && (GetParam().signal == SIGTERM || GetParam().signal == SIGHUP))
    GTEST_SKIP() << "ThreadSanitizer holds a handled signal back until the program's blocking "
                    "read returns";
  Wrapper w({PROBE_FIXTURE_PATH, "hold-and-wait"});
  ASSERT_EQ(w.read_line(), "ready");
  // Sent by a process to the wrapper alone, as kill(1) does: the program, in
  // the wrapper's process group but not signalled itself, must get it too.
  ASSERT_EQ(kill(w.pid(), GetParam().signal), 0);
  std::vector<Value> reports = w.reports(1, std::chrono::seconds(30));
  ASSERT_EQ(reports.size(), 1u) << "the program did not end: " << w.err_so_far();
  RunResult r = w.finish();
  EXPECT_EQ(r.status, 128 + GetParam().signal) << r.err;
  EXPECT_EQ(r.final_report()["signal"].integer(), GetParam().signal);
}

INSTANTIATE_TEST_SUITE_P(Wrapper, SignalToTheWrapper,
                         testing::Values(ForwardCase{"Interrupt", SIGINT}, ForwardCase{"Quit", SIGQUIT},
                                         ForwardCase{"Terminate", SIGTERM},
                                         ForwardCase{"HangUp", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProbeRun, OutputDirectoryIsMadeLevelByLevel) {
  std::string work = make_temp_dir();
  std::string deep = work + "/a/b/c";
  Wrapper w({"--json", "-r", work + "/report", "-o", deep, PROBE_FIXTURE_PATH, "dup2"}, false);
  RunResult r = w.finish();
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Value> reports;
  std::istringstream lines(read_file(work + "/report"));
  for (std::string line; std::getline(lines, line);) reports.push_back(json_lite::parse(line));
  ASSERT_EQ(reports.size(), 1u) << r.err;
  const std::string& record = reports[0]["processes"][0]["record_file"].string;
  EXPECT_EQ(record.rfind(deep + "/", 0), 0u) << record;
}

// Without -r the JSON goes to the output directory, never into the program's
// own standard error, and a report left there by an earlier run is replaced.
TEST_F(ProbeRun, JsonWithoutAReportFileGoesToTheOutputDirectory) {
  std::string out = make_temp_dir() + "/out";
  for (int run = 0; run < 2; ++run) {
    Wrapper w({"--json", "-o", out, PROBE_FIXTURE_PATH, "dup2"}, false);
    RunResult r = w.finish();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("{\"version\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("stacktally-run: JSON report in " + out + "/report.json\n"), std::string::npos)
        << r.err;
    std::vector<Value> reports;
    std::istringstream lines(read_file(out + "/report.json"));
    for (std::string line; std::getline(lines, line);) reports.push_back(json_lite::parse(line));
    ASSERT_EQ(reports.size(), 1u) << "run " << run;
    EXPECT_EQ(reports[0]["finished"].boolean, true);
  }
}

TEST_F(ProbeRun, ReportFileBehindALinkIsNotFollowed) {
  std::string work = make_temp_dir();
  std::string target = work + "/someone-elses";
  close(open(target.c_str(), O_CREAT | O_WRONLY, 0644));
  ASSERT_EQ(symlink(target.c_str(), (work + "/report").c_str()), 0);
  // Refused before the program starts: it never runs.
  Wrapper w({"-r", work + "/report", "-o", work + "/out", PROBE_FIXTURE_PATH, "marker",
             work + "/ran"},
            false);
  RunResult r = w.finish();
  EXPECT_EQ(r.status, 125) << r.err;
  EXPECT_NE(r.err.find("cannot write the report to " + work + "/report: "), std::string::npos) << r.err;
  EXPECT_NE(access((work + "/ran").c_str(), F_OK), 0) << "the program ran";
  EXPECT_EQ(read_file(target), "");
}

struct NoEntryCase {
  const char* name;
  bool needs_root;
  const char* why;
};

class ProbeCannotEnter : public testing::TestWithParam<NoEntryCase> {};

// The program still runs, as it would bare; the wrapper says plainly why no
// report of its own can come.
TEST_P(ProbeCannotEnter, SaysWhyBeforeTheStartAndRunsTheProgram) {
  if (*STACKTALLY_TEST_EMULATOR) GTEST_SKIP() << "the host's programs are not the target's";
  if (GetParam().needs_root && geteuid() != 0) GTEST_SKIP() << "needs root to make a set-uid file";
  std::string work = make_temp_dir();
  std::vector<std::string> command;
  if (std::string(GetParam().name) == "Static") {
    if (access("/sbin/ldconfig", X_OK) != 0) GTEST_SKIP() << "no /sbin/ldconfig";
    command = {"/sbin/ldconfig", "--version"};
  } else {
    // A copy of true that takes the uid of nobody when it starts.
    std::string copy = work + "/true-as-nobody";
    std::string bytes = read_file("/bin/true");
    int fd = open(copy.c_str(), O_CREAT | O_WRONLY, 0755);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    ASSERT_EQ(chown(copy.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    command = {copy};
  }
  RunResult r = run(command);
  EXPECT_EQ(r.status, run_bare(command).status) << r.err;
  const std::string expected = std::string("the probe cannot enter it: ") + GetParam().why +
                               " (the loader ignores LD_PRELOAD there)";
  // With -r only the report says it: standard error is the program's.
  EXPECT_EQ(r.err.find(expected), std::string::npos) << r.err;
  EXPECT_NE(r.final_report()["processes"][0]["note"].string.find(expected), std::string::npos)
      << commands(r.final_report());
}

INSTANTIATE_TEST_SUITE_P(Wrapper, ProbeCannotEnter,
                         testing::Values(NoEntryCase{"Static", false, "it is statically linked"},
                                         NoEntryCase{"SetUid", true, "it is set-uid (owner 65534)"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealProgram, SigchldIgnoredByTheCallerIsInheritedAndTheRunStillEnds) {
  Wrapper w({"/bin/grep", "SigIgn", "/proc/self/status"}, true, false, "", {SIGCHLD});
  std::string line = w.read_line();
  ASSERT_EQ(w.reports(1, std::chrono::seconds(30)).size(), 1u)
      << "the wrapper waits for a child that an ignored SIGCHLD reaped: " << w.err_so_far();
  RunResult r = w.finish();
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
  const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
  EXPECT_EQ((ignored >> (SIGCHLD - 1)) & 1, 1u) << line;
}

TEST_F(RealProgram, BackgroundDaemonIsWaitedForAndGetsItsSection) {
  if (access("/usr/bin/setsid", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/setsid";
  // setsid -f forks, and its parent exits at once: the daemon outlives the
  // program, in a session of its own, as a real daemon does.
  RunResult r = run({"--wait-children", "/usr/bin/setsid", "-f", "/bin/sh", "-c",
                     "exec 5</etc/hosts; sleep 0.5; true"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("has ended; waiting for "), std::string::npos) << r.err;
  const Value& report = r.final_report();
  // setsid, the daemon's shell and its sleep; only the shell holds a descriptor.
  EXPECT_GE(report["processes"].size(), 3u) << commands(report);
  EXPECT_NE(process_holding(report, 1), nullptr) << commands(report);
}

TEST_F(RealProgram, SecondInterruptStopsWaitingAndNamesWhatStillRuns) {
  if (access("/usr/bin/setsid", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/setsid";
  Wrapper w({"--wait-children", "/usr/bin/setsid", "-f", "/bin/sleep", "30"});
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (w.err_so_far().find("(Ctrl-C stops waiting)") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string waiting = "waiting for 1 process it started that still run: ";
  const size_t named = w.err_so_far().find(waiting);
  ASSERT_NE(named, std::string::npos) << w.err_so_far();
  const long long waited_for = atoll(w.err_so_far().c_str() + named + waiting.size());
  ASSERT_EQ(kill(w.pid(), SIGINT), 0);
  std::vector<Value> reports = w.reports(1, std::chrono::seconds(10));
  ASSERT_EQ(reports.size(), 1u) << "the second interrupt did not end the wait";
  // By its pid: setsid's child may not have reached its exec of sleep yet, and
  // its section then bears setsid's command line.
  const Value* sleeper = nullptr;
  for (const Value& p : reports[0]["processes"].array)
    if (p["pid"].integer() == waited_for) sleeper = &p;
  ASSERT_NE(sleeper, nullptr) << commands(reports[0]);
  // It holds the wrapper's standard output: end it, or nothing sees the end.
  kill(static_cast<pid_t>((*sleeper)["pid"].integer()), SIGKILL);
  EXPECT_EQ((*sleeper)["record_file"].kind, Value::kNull) << commands(reports[0]);
  EXPECT_EQ((*sleeper)["note"].string, "still running when the wrapper stopped waiting");
  RunResult r = w.finish();
  EXPECT_EQ(r.status, 0) << r.err;
}

struct PrivilegeDrop {
  const char* name;
  std::vector<std::string> command;
};

class DropsPrivileges : public RealProgram, public testing::WithParamInterface<PrivilegeDrop> {};

// As root, a program that takes another uid runs as it does bare, and the
// process under the new uid still leaves its record.
TEST_P(DropsPrivileges, BehavesAsBareAndTheNewUidReports) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (*STACKTALLY_TEST_SANITIZER && std::string(GetParam().name) == "Su")
    GTEST_SKIP() << "the sanitized probe's open crashes when libcap-ng's constructor calls it "
                    "in su, before the sanitizer's runtime and the probe are set up";
  const std::vector<std::string>& command = GetParam().command;
  if (access(command[0].c_str(), X_OK) != 0) GTEST_SKIP() << "no " << command[0];
  Bare bare = run_bare(command);
  ASSERT_EQ(bare.status, 0) << bare.out;
  Wrapper w(command);
  std::string out = w.read_line() + "\n";
  RunResult r = w.finish();
  EXPECT_EQ(r.status, bare.status) << r.err;
  EXPECT_EQ(out, bare.out);
  const Value* dropped = process_holding(r.final_report(), 1);
  ASSERT_NE(dropped, nullptr) << commands(r.final_report()) << r.err;
  EXPECT_NE((*dropped)["record_file"].string.find("/track_u65534_p"), std::string::npos)
      << (*dropped)["record_file"].string;
}

INSTANTIATE_TEST_SUITE_P(
    Wrapper, DropsPrivileges,
    testing::Values(
        PrivilegeDrop{"Setpriv",
                      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                       "/bin/sh", "-c", "exec 5</etc/hosts; id -u; true"}},
        PrivilegeDrop{"Su", {"/usr/bin/su", "nobody", "-s", "/bin/sh", "-c", "exec 5</etc/hosts; id -u; true"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealProgram, Python3OpensAPseudoTerminalAsItDoesBare) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  std::vector<std::string> command = {"/usr/bin/python3", "-c",
                                      "import os\n"
                                      "m, s = os.openpty()\n"
                                      "print(os.ttyname(s).startswith('/dev/pts/'))\n"};
  Bare bare = run_bare(command);
  ASSERT_EQ(bare.out, "True\n");
  Wrapper w(command);
  std::string out = w.read_line() + "\n";
  RunResult r = w.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(out, bare.out);
  EXPECT_EQ(r.final_report()["processes"][0]["record_file"].kind, Value::kString)
      << commands(r.final_report());
}

// ---- live reports and the endings no dump survives ----------------------------

struct BlockingCall {
  const char* name;
};

class LiveReport : public ProbeRun, public testing::WithParamInterface<BlockingCall> {};

// The report comes from the mirror while the program sits in the call: it gets
// no signal, its call is not cut short, and the report agrees with /proc.
TEST_P(LiveReport, DeliversNothingAndAgreesWithProc) {
  Wrapper w({"--signal", "USR2", PROBE_FIXTURE_PATH, "block-in", GetParam().name});
  ASSERT_EQ(w.read_line(), "ready");
  ASSERT_EQ(kill(w.pid(), SIGUSR2), 0);
  std::vector<Value> reports = w.reports(1, std::chrono::seconds(10));
  ASSERT_EQ(reports.size(), 1u) << w.err_so_far();
  const Value& p = reports[0]["processes"][0];
  std::set<int> fds = programs_own_descriptors(static_cast<pid_t>(p["pid"].integer()));
  EXPECT_EQ(p["descriptors"].integer(), static_cast<long long>(fds.size()));
  EXPECT_EQ(count_of(p, "leak_before_kill"), 2);
  EXPECT_TRUE(p["from_mirror"].boolean);
  ASSERT_EQ(write(w.stdin_fd(), "g", 1), 1);
  EXPECT_EQ(w.read_line(), "caught 0 interrupted 0");
  RunResult r = w.finish();
  EXPECT_EQ(r.status, 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Wrapper, LiveReport,
                         testing::Values(BlockingCall{"sleep"}, BlockingCall{"poll"}, BlockingCall{"read"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProbeRun, PeriodicReportsShowEveryProcessAndTheirGrowth) {
  if (*STACKTALLY_TEST_EMULATOR) GTEST_SKIP() << "the host's /bin/sh is not the target's";
  // A shell that holds one file runs the fixture as its child: the worker, not
  // the top process, holds the two leaks.
  Wrapper w({"--every", "1", "/bin/sh", "-c",
             std::string("exec 4</dev/null; ") + PROBE_FIXTURE_PATH + " hold-and-wait; true"});
  ASSERT_EQ(w.read_line(), "ready");
  std::vector<Value> reports = w.reports(2, std::chrono::seconds(30));
  ASSERT_GE(reports.size(), 2u) << w.err_so_far();
  const Value& second = reports[1];
  EXPECT_EQ(second["when"].string, "every");
  const Value& worker = process_with_frame(second, "leak_before_kill");
  // Its two leaks, and the shell's descriptor 4 that its exec kept open.
  EXPECT_EQ(worker["descriptors"].integer(), 3) << commands(second);
  EXPECT_EQ(count_of(worker, "leak_before_kill"), 2) << commands(second);
  long long kept = 0;
  for (const Value& stack : worker["stacks"].array)
    if (stack["origin"].string == "kept-across-exec") kept += stack["count"].integer();
  EXPECT_EQ(kept, 1) << commands(second);
  EXPECT_EQ(worker["growth"].integer(), 0) << commands(second);
  ASSERT_EQ(write(w.stdin_fd(), "go\n", 3), 3);
  RunResult r = w.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.final_report()["when"].string, "exit");
}

// A process killed by SIGPIPE runs no handler and no exit code; its section
// comes from its mirror.
TEST_F(RealProgram, WriterKilledByABrokenPipeKeepsItsSection) {
  RunResult r = run({"/bin/sh", "-c",
                     "/bin/sh -c 'exec 3</etc/hosts; while :; do echo y; done' | /usr/bin/head -n 1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "y\n");
  const Value* writer = process_holding(r.final_report(), 1);
  ASSERT_NE(writer, nullptr) << commands(r.final_report());
  EXPECT_TRUE((*writer)["from_mirror"].boolean) << commands(r.final_report());
  EXPECT_NE((*writer)["note"].string.find("ended without a dump"), std::string::npos)
      << commands(r.final_report());
}

TEST_F(RealProgram, GitLogIntoHeadBehavesAsBare) {
  if (access("/usr/bin/git", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/git";
  std::string repo = make_temp_dir();
  std::string script = "cd " + repo +
                       " && git init -q && for i in $(seq 300); do git -c user.name=t -c "
                       "user.email=t@t commit -q --allow-empty -m \"c$i\"; done";
  ASSERT_EQ(system(script.c_str()), 0);
  std::vector<std::string> command = {"/bin/sh", "-c",
                                      "cd " + repo + " && GIT_PAGER=cat git log --format=%s | head -n 1"};
  Bare bare = run_bare(command);
  ASSERT_EQ(bare.out, "c300\n");
  RunResult r = run(command);
  EXPECT_EQ(r.status, bare.status) << r.err;
  EXPECT_EQ(r.out, bare.out);
  EXPECT_NE(process_with_command(r.final_report(), "git log"), nullptr) << commands(r.final_report());
}

// Ctrl-C at a terminal: the terminal signals the whole foreground group, the
// wrapper and the program alike; the wrapper passes nothing on twice, and the
// program's section survives the signal.
TEST_F(ProbeRun, InterruptFromATerminalKeepsTheProgramsSection) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slave_name = ptsname(master);
  std::string work = make_temp_dir();
  std::string report = work + "/report";
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int slave = open(slave_name.c_str(), O_RDWR);  // the controlling terminal now
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    syscall(SYS_close_range, 3u, ~0u, 0);
    signal(SIGINT, SIG_DFL);
    std::vector<std::string> argv;
    if (*STACKTALLY_TEST_EMULATOR) {
      argv.push_back(STACKTALLY_TEST_EMULATOR);
      setenv("STACKTALLY_RUN_EMULATOR", STACKTALLY_TEST_EMULATOR, 1);
    }
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    argv.insert(argv.end(), {STACKTALLY_RUN_PATH, "--json", "-r", report, "-o", work + "/out",
                             PROBE_FIXTURE_PATH, "hold-and-wait"});
    std::vector<char*> a;
    for (auto& word : argv) a.push_back(word.data());
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(126);
  }
  std::string seen;
  auto read_until = [&](const std::string& what) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buffer[512];
    while (seen.find(what) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(master, buffer, sizeof(buffer));
      if (n <= 0) break;
      seen.append(buffer, n);
    }
    return seen.find(what) != std::string::npos;
  };
  ASSERT_TRUE(read_until("ready")) << seen;
  ASSERT_EQ(write(master, "\x03", 1), 1);  // the terminal's interrupt character
  int status = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pid_t ended = 0;
  while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    char buffer[512];
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) == 1 && read(master, buffer, sizeof(buffer)) > 0) continue;
  }
  if (ended == 0) kill(pid, SIGKILL), waitpid(pid, &status, 0);
  close(master);
  ASSERT_NE(ended, 0) << "the wrapper did not end: " << seen;
  // As the program ended: of the interrupt, so that the shell stops too.
  ASSERT_TRUE(WIFSIGNALED(status)) << seen;
  EXPECT_EQ(WTERMSIG(status), SIGINT) << seen;
  Value final_report = json_lite::parse(read_file(report));
  const Value& program = final_report["processes"][0];
  EXPECT_EQ(count_of(program, "leak_before_kill"), 2) << seen;
  EXPECT_NE(program["note"].string.find("killed by signal 2"), std::string::npos) << seen;
}

// A server whose workers take another uid, as servers do: the parent, root,
// listens; each worker drops to nobody, serves one connection and keeps a file
// it opened for it, and leaves through _exit, as forked workers do (an exit
// would have Python close them first). Every worker still reports, from its
// new uid.
TEST_F(RealProgram, ServerWhoseWorkersDropToNobodyGivesEachWorkerASection) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const char* server =
      "import os, socket, sys\n"
      "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(8)\n"
      "print(s.getsockname()[1], flush=True)\n"
      "workers = []\n"
      "for _ in range(2):\n"
      "    pid = os.fork()\n"
      "    if pid == 0:\n"
      "        os.setgroups([]); os.setgid(65534); os.setuid(65534)\n"
      "        c, _ = s.accept()\n"
      "        kept = open('/etc/hosts')\n"
      "        c.sendall(str(os.getuid()).encode()); c.close()\n"
      "        os._exit(0)\n"
      "    workers.append(pid)\n"
      "for pid in workers: os.waitpid(pid, 0)\n";
  Wrapper w({"/usr/bin/python3", "-c", server});
  const int port = atoi(w.read_line().c_str());
  ASSERT_GT(port, 0) << w.err_so_far();
  for (int i = 0; i < 2; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << strerror(errno);
    char reply[16] = {};
    ASSERT_GT(read(c, reply, sizeof(reply) - 1), 0);
    EXPECT_STREQ(reply, "65534");
    close(c);
  }
  RunResult r = w.finish();
  ASSERT_EQ(r.status, 0) << r.err;
  int workers = 0;
  for (const Value& p : r.final_report()["processes"].array) {
    if (p["record_file"].string.find("/track_u65534_p") == std::string::npos) continue;
    ++workers;
    // The kept file is the worker's own; the listening socket it holds from
    // the server is summed up apart.
    EXPECT_EQ(p["descriptors"].integer(), 1) << commands(r.final_report());
    EXPECT_GE(p["from_parent"].integer(), 1) << commands(r.final_report());
  }
  EXPECT_EQ(workers, 2) << commands(r.final_report()) << r.err;
}

// Only the library's connect to the log daemon's path goes to the wrapper: a
// program's own connect elsewhere reaches its own peer.
TEST_F(RealProgram, OtherConnectsAreLeftAlone) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  std::string work = make_temp_dir();
  std::string path = work + "/peer";
  int peer = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  RunResult r = run({"/usr/bin/python3", "-c",
                     "import socket, sys\n"
                     "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                     "s.connect(sys.argv[1]); s.send(b'to the peer')\n",
                     path});
  ASSERT_EQ(r.status, 0) << r.err;
  char got[64] = {};
  EXPECT_EQ(recv(peer, got, sizeof(got) - 1, MSG_DONTWAIT), 11) << strerror(errno);
  EXPECT_STREQ(got, "to the peer");
  close(peer);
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

// ---- what each descriptor is, as the text report names it --------------------

// A run that writes its text report to a file of its own.
struct TextRun {
  std::string dir;
  std::unique_ptr<Wrapper> wrapper;
  std::string report_path() const { return dir + "/report.txt"; }
  std::string report() const { return read_file(report_path()); }
};

TextRun text_run(std::vector<std::string> args) {
  TextRun run;
  run.dir = make_temp_dir();
  args.insert(args.begin(), {"--top", "100", "-r", run.dir + "/report.txt", "-o", run.dir + "/out"});
  run.wrapper = std::make_unique<Wrapper>(std::move(args), false);
  return run;
}

// The section of process pid in a report text, from its line to the next
// process's; from lets a later report of the same file be read.
std::string section_of(const std::string& report, pid_t pid, size_t from = 0) {
  const size_t at = report.find("\nprocess " + std::to_string(pid) + " ", from);
  if (at == std::string::npos) return {};
  size_t end = report.find("\nprocess ", at + 1);
  const size_t log = report.find("\nlog records:", at + 1);
  if (end == std::string::npos || (log != std::string::npos && log < end)) end = log;
  return report.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the section says descriptor fd is: the text after its number on a
// descriptor line ("      FD  TEXT"); empty when no line names it.
std::string described_as(const std::string& section, int fd) {
  const std::string head = "      " + std::to_string(fd) + "  ";
  for (const std::string& line : lines_of(section)) {
    if (line.rfind(head, 0) != 0) continue;
    const size_t text = line.find_first_not_of(' ', head.size());
    return text == std::string::npos ? std::string() : line.substr(text);
  }
  return {};
}

// What a program printed about its own descriptors: "pid P", then
// "expect FD TEXT" lines.
struct SelfView {
  pid_t pid = 0;
  std::vector<std::pair<int, std::string>> expected;
};

SelfView self_view(const std::vector<std::string>& lines) {
  SelfView view;
  for (const std::string& line : lines) {
    if (line.rfind("pid ", 0) == 0) view.pid = atoi(line.c_str() + 4);
    if (line.rfind("expect ", 0) != 0) continue;
    const size_t space = line.find(' ', 7);
    view.expected.emplace_back(atoi(line.c_str() + 7), line.substr(space + 1));
  }
  return view;
}

// python3 opening a file, a directory, a pipe and a loopback server with a
// client and the connection it accepted, each described as the program itself
// sees it (getsockname, getpeername, fstat); then the ending the case asks for.
std::string python_self_describing(const std::string& ending) {
  return "import os, socket, sys\n"
         "def a(x): return '%s:%d' % x[:2]\n"
         "f = open('/etc/hostname')\n"
         "d = os.open('/tmp', os.O_RDONLY | os.O_DIRECTORY)\n"
         "r, w = os.pipe()\n"
         "srv = socket.socket(); srv.bind(('127.0.0.1', 0)); srv.listen()\n"
         "cli = socket.create_connection(srv.getsockname())\n"
         "acc = srv.accept()[0]\n"
         "ino = os.fstat(r).st_ino\n"
         "print('pid', os.getpid())\n"
         "for fd, text in [(f.fileno(), '/etc/hostname'), (d, 'directory /tmp'),\n"
         "    (r, 'pipe inode %d (read end), write end held by this process (%d)' % (ino, w)),\n"
         "    (w, 'pipe inode %d (write end), read end held by this process (%d)' % (ino, r)),\n"
         "    (srv.fileno(), 'AF_INET stream socket %s listening' % a(srv.getsockname())),\n"
         "    (cli.fileno(), 'AF_INET stream socket %s <-> %s' % (a(cli.getsockname()), a(cli.getpeername()))),\n"
         "    (acc.fileno(), 'AF_INET stream socket %s <-> %s' % (a(acc.getsockname()), a(acc.getpeername())))]:\n"
         "    print('expect', fd, text)\n"
         "print('ready', flush=True)\n"
         "sys.stdin.readline()\n" +
         ending;
}

enum class Finish {
  kExitDump,     // _exit: the probe dumps, describing at that moment
  kLiveReport,   // a report on the wrapper's signal while it runs, from /proc
  kKilled,       // SIGKILL: only the mirror is left, which knows the numbers
};

struct DescribedCase {
  const char* name;
  Finish ending;
};

void PrintTo(const DescribedCase& c, std::ostream* os) { *os << c.name; }

class DescribedByTheReport : public RealProgram, public testing::WithParamInterface<DescribedCase> {};

TEST_P(DescribedByTheReport, EachDescriptorIsWhatTheProgramSaysItIs) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const Finish ending = GetParam().ending;
  std::vector<std::string> args;
  if (ending == Finish::kLiveReport) args = {"--signal", "USR2"};
  args.insert(args.end(), {"/usr/bin/python3", "-c",
                           python_self_describing(ending == Finish::kKilled
                                                      ? "os.kill(os.getpid(), 9)\n"
                                                      : "os._exit(0)\n")});
  TextRun run = text_run(args);
  Wrapper& w = *run.wrapper;
  std::vector<std::string> said;
  for (std::string line; (line = w.read_line()) != "ready";) {
    ASSERT_FALSE(line.empty() && said.size() > 100) << w.err_so_far();
    said.push_back(line);
  }
  const SelfView view = self_view(said);
  ASSERT_GT(view.pid, 0) << w.err_so_far();
  ASSERT_EQ(view.expected.size(), 7u);
  size_t live_end = 0;
  if (ending == Finish::kLiveReport) {
    ASSERT_EQ(kill(w.pid(), SIGUSR2), 0);
    for (int waited = 0; run.report().find("\nlog records:") == std::string::npos; ++waited) {
      ASSERT_LT(waited, 1000) << "no live report: " << w.err_so_far();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    live_end = run.report().size();
  }
  ASSERT_EQ(write(w.stdin_fd(), "go\n", 3), 3);
  RunResult r = w.finish();
  const std::string report = run.report();
  const std::string section =
      section_of(ending == Finish::kLiveReport ? report.substr(0, live_end) : report, view.pid);
  ASSERT_FALSE(section.empty()) << report;
  if (ending == Finish::kKilled) {
    // Nothing is left to ask what they are: the mirror keeps what the call
    // that made each one said it was (a path as opened, a socket's kind).
    for (const auto& [fd, text] : view.expected) {
      const std::string said = described_as(section, fd);
      EXPECT_NE(said.find(" (when it was made)"), std::string::npos) << fd << " (" << text << ") in\n" << section;
      if (text == "/etc/hostname") {
        EXPECT_EQ(said, "/etc/hostname (when it was made)") << section;
      }
      if (text.rfind("AF_INET stream socket", 0) == 0 && said.rfind("made by", 0) != 0) {
        EXPECT_EQ(said, "AF_INET stream socket (when it was made)") << section;
      }
    }
    return;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& [fd, text] : view.expected) EXPECT_EQ(described_as(section, fd), text) << section;
}

INSTANTIATE_TEST_SUITE_P(Wrapper, DescribedByTheReport,
                         testing::Values(DescribedCase{"AtTheExitDump", Finish::kExitDump},
                                         DescribedCase{"InALiveReportFromProc", Finish::kLiveReport},
                                         DescribedCase{"KilledFromTheMirror", Finish::kKilled}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server on loopback that accepts a connection this test makes: the
// accepted socket is named by both ends, as this test sees them.
TEST_F(RealProgram, LoopbackServerNamesTheConnectionThisTestMade) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  TextRun run = text_run({"/usr/bin/python3", "-c",
                          "import os, socket\n"
                          "srv = socket.socket(); srv.bind(('127.0.0.1', 0)); srv.listen()\n"
                          "print('port', srv.getsockname()[1], flush=True)\n"
                          "acc = srv.accept()[0]\n"
                          "print('pid', os.getpid())\n"
                          "print('fds', srv.fileno(), acc.fileno(), flush=True)\n"
                          "os._exit(0)\n"});
  Wrapper& w = *run.wrapper;
  const std::string port_line = w.read_line();
  ASSERT_EQ(port_line.rfind("port ", 0), 0u) << port_line << w.err_so_far();
  const int port = atoi(port_line.c_str() + 5);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&server), sizeof(server)), 0) << strerror(errno);
  sockaddr_in mine{};
  socklen_t len = sizeof(mine);
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len), 0);
  const pid_t pid = atoi(w.read_line().c_str() + 4);
  int listener = -1, accepted = -1;
  ASSERT_EQ(sscanf(w.read_line().c_str(), "fds %d %d", &listener, &accepted), 2);
  RunResult r = w.finish();
  close(client);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string section = section_of(run.report(), pid);
  const std::string server_end = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(described_as(section, listener), "AF_INET stream socket " + server_end + " listening") << section;
  EXPECT_EQ(described_as(section, accepted), "AF_INET stream socket " + server_end + " <-> 127.0.0.1:" +
                                                 std::to_string(ntohs(mine.sin_port)))
      << section;
}

// Every section of a report text, by pid.
std::map<pid_t, std::string> sections(const std::string& report) {
  std::map<pid_t, std::string> out;
  for (size_t at = report.find("\nprocess "); at != std::string::npos; at = report.find("\nprocess ", at + 1)) {
    const pid_t pid = atoi(report.c_str() + at + 9);
    out[pid] = section_of(report, pid, at);
  }
  return out;
}

// The two halves of a shell pipeline each keep a copy of their end of the pipe
// between them. The reader dumps while the writer still holds its end (the
// writer waits on a FIFO until the reader has gone), so the reader names the
// writer by pid; the writer dumps after the reader has ended, and names no one.
TEST_F(RealProgram, ShellPipelineNamesTheHolderOfEachPipesOtherEnd) {
  const std::string fifo = make_temp_dir() + "/gate";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
  TextRun run = text_run({"/bin/sh", "-c",
                          "exec 3</etc/hostname\n"
                          "{ exec 5>&1; echo hello; read z <" + fifo + "; } | { read x; exec 6<&0; exec 7>" +
                              fifo + "; }\n"});
  RunResult r = run.wrapper->finish();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string report = run.report();
  pid_t writer = 0, reader = 0;
  std::string writes, reads;
  for (const auto& [pid, section] : sections(report)) {
    const std::string five = described_as(section, 5);
    const std::string six = described_as(section, 6);
    if (five.find(" (write end)") != std::string::npos) {
      EXPECT_EQ(writer, 0) << "two writers:\n" << report;
      writer = pid;
      writes = five;
    }
    if (six.find(" (read end)") != std::string::npos) {
      EXPECT_EQ(reader, 0) << "two readers:\n" << report;
      reader = pid;
      reads = six;
    }
  }
  ASSERT_NE(writer, 0) << report;
  ASSERT_NE(reader, 0) << report;
  EXPECT_NE(writer, reader);
  ASSERT_EQ(writes.rfind("pipe inode ", 0), 0u) << writes;
  const std::string inode = writes.substr(11, writes.find(' ', 11) - 11);
  EXPECT_EQ(writes, "pipe inode " + inode + " (write end)") << report;
  EXPECT_EQ(reads, "pipe inode " + inode + " (read end), write end held by process " + std::to_string(writer) +
                       " (sh)")
      << report;
  // The shell's own file, in the program's section, which comes first.
  EXPECT_EQ(described_as(section_of(report, atoi(report.c_str() + report.find("\nprocess ") + 9)), 3),
            "/etc/hostname")
      << report;
}

// The demo: its five forgotten config files by name, its three sockets by kind.
TEST_F(ProbeRun, DemoNamesEachLeakedDescriptor) {
  TextRun run = text_run({FD_LEAKS_PATH});
  RunResult r = run.wrapper->finish();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string report = run.report();
  const size_t first = report.find("  #1  5 descriptors, made by:\n");
  const size_t second = report.find("  #2  3 descriptors, made by:\n");
  ASSERT_NE(first, std::string::npos) << report;
  ASSERT_NE(second, std::string::npos) << report;
  std::vector<std::string> files, sockets;
  for (const std::string& line : lines_of(report.substr(first, second - first)))
    if (line.rfind("      ", 0) == 0 && line.find(": ") == std::string::npos) files.push_back(line);
  for (const std::string& line : lines_of(report.substr(second)))
    if (line.rfind("      ", 0) == 0 && line.find(": ") == std::string::npos) sockets.push_back(line);
  ASSERT_EQ(files.size(), 5u) << report;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string tail = "/service" + std::to_string(i) + ".conf (deleted)";
    EXPECT_EQ(files[i].substr(files[i].size() - tail.size()), tail) << files[i];
    EXPECT_NE(files[i].find("  /tmp/fd-leaks."), std::string::npos) << files[i];
  }
  ASSERT_EQ(sockets.size(), 3u) << report;
  for (const std::string& line : sockets)
    EXPECT_NE(line.find("  AF_UNIX stream socket unnamed <-> unnamed, inode "), std::string::npos) << line;
}

// One group of a text report: its count, and the numbers its lines give.
struct ShownGroup {
  std::string heading;
  int count = 0;
  std::vector<int> numbers;  // described ones and those folded after them
  size_t more = 0;           // the "(N more)" of a folded list
};

// Parses "3, 5-9, 12 (7 more)" into numbers and the count left over.
void parse_folded(const std::string& text, std::vector<int>& numbers, size_t& more) {
  const size_t paren = text.find(" (");
  const size_t end = text.find(" more)");
  if (end != std::string::npos) more += static_cast<size_t>(atoi(text.c_str() + text.rfind('(', end) + 1));
  std::istringstream runs(text.substr(0, paren == std::string::npos ? text.size() : paren));
  for (std::string run; std::getline(runs, run, ',');) {
    if (run.find_first_of("0123456789") == std::string::npos) continue;
    const int from = atoi(run.c_str());
    const size_t dash = run.find('-');
    const int to = dash == std::string::npos ? from : atoi(run.c_str() + dash + 1);
    for (int fd = from; fd <= to; ++fd) numbers.push_back(fd);
  }
}

std::vector<ShownGroup> shown_groups(const std::string& section) {
  std::vector<ShownGroup> groups;
  for (const std::string& line : lines_of(section)) {
    if (line.rfind("  #", 0) == 0) {
      ShownGroup g;
      g.heading = line;
      g.count = atoi(line.c_str() + line.find("  ", 3) + 2);
      groups.push_back(g);
      continue;
    }
    if (groups.empty() || line.rfind("      ", 0) != 0) continue;
    ShownGroup& g = groups.back();
    const std::string rest = line.substr(6);
    if (rest.rfind("and ", 0) == 0) {
      parse_folded(rest.substr(4), g.numbers, g.more);
    } else if (rest.rfind("descriptors ", 0) == 0) {
      parse_folded(rest.substr(12), g.numbers, g.more);
    } else if (!rest.empty() && isdigit(static_cast<unsigned char>(rest[0])) &&
               rest.find("  ") == rest.find_first_not_of("0123456789")) {
      g.numbers.push_back(atoi(rest.c_str()));  // "FD  TEXT"; a frame is "J: NAME"
    }
  }
  return groups;
}

struct EveryGroupCase {
  const char* name;
  std::vector<std::string> fixture_args;
};

void PrintTo(const EveryGroupCase& c, std::ostream* os) { *os << c.name; }

class EveryGroupListsItsDescriptors : public ProbeRun, public testing::WithParamInterface<EveryGroupCase> {};

// With --show-all every origin has groups of its own (standard, inherited,
// held from the parent, kept across exec, past the table): each one's lines
// give exactly as many numbers as its heading counts, and no number comes
// twice in a process.
TEST_P(EveryGroupListsItsDescriptors, AsManyAsItsHeadingSays) {
  const bool many = GetParam().fixture_args[0] == "many";
  if (many && *STACKTALLY_TEST_EMULATOR) GTEST_SKIP() << "9000 stack walks take too long in the " STACKTALLY_TEST_PRESET_NOTE;
  std::vector<std::string> args = {"--show-all"};
  for (const std::string& a : fixture(GetParam().fixture_args)) args.push_back(a);
  TextRun run = text_run(args);
  RunResult r = run.wrapper->finish();
  if (many && r.status == 5) GTEST_SKIP() << "RLIMIT_NOFILE's hard limit is too low here";
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string report = run.report();
  size_t groups = 0;
  for (const auto& [pid, section] : sections(report)) {
    std::set<int> seen;
    for (const ShownGroup& g : shown_groups(section)) {
      ++groups;
      EXPECT_EQ(g.numbers.size() + g.more, static_cast<size_t>(g.count)) << g.heading << "\n" << section;
      for (int fd : g.numbers) EXPECT_TRUE(seen.insert(fd).second) << fd << " twice in\n" << section;
    }
  }
  EXPECT_GE(groups, 2u) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Wrapper, EveryGroupListsItsDescriptors,
    testing::Values(EveryGroupCase{"ForkAndExec", {"fork-exec"}},
                    EveryGroupCase{"KeptAcrossExec", {"exec-keeps"}},
                    EveryGroupCase{"ReplacedByDup2", {"dup2"}},
                    EveryGroupCase{"NineThousandPastTheTable", {"many", "9000"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
