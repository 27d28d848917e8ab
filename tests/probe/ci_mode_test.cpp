// stacktally-run where scripts, Makefiles and CI jobs run it: it returns when
// the program returns, ends as the program ended, fails only on a leak of the
// program's own code and says no more than it must. Real programs, the real
// wrapper; every run has a watchdog.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json_lite.h"
#include "file_text.h"

namespace {

using json_lite::Value;
using Clock = std::chrono::steady_clock;

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string make_temp_dir() {
  char pattern[] = "/tmp/ci-mode-test.XXXXXX";
  EXPECT_NE(mkdtemp(pattern), nullptr);
  chmod(pattern, 0755);
  return pattern;
}

struct Ran {
  int status = -1;  // as waitpid gives it
  std::string out, err;
  double seconds = 0;
  bool timed_out = false;

  bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  std::string how() const {
    if (timed_out) return "timed out";
    if (WIFSIGNALED(status))
      return "killed by " + std::to_string(WTERMSIG(status)) + (WCOREDUMP(status) ? " (core)" : "");
    return "exit " + std::to_string(WEXITSTATUS(status));
  }
};

// Runs argv in cwd with its standard output and error in files (a daemon that
// keeps them would hold a pipe open long after the run), 0 from /dev/null.
// The time is until the command itself has ended, as a shell sees it.
Ran run_in(const std::string& cwd, const std::vector<std::string>& argv,
           std::chrono::seconds timeout = std::chrono::seconds(60),
           const std::function<void()>& in_child = {}) {
  Ran ran;
  const std::string out = cwd + "/.out", err = cwd + "/.err";
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    syscall(SYS_close_range, 3u, ~0u, 0);
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    if (in_child) in_child();
    std::vector<char*> a;
    for (const std::string& word : argv) a.push_back(const_cast<char*>(word.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  for (;;) {
    if (waitpid(pid, &ran.status, WNOHANG) == pid) break;
    if (Clock::now() - start > timeout) {
      kill(pid, SIGKILL);
      waitpid(pid, &ran.status, 0);
      ran.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ran.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ran.out = read_file(out);
  ran.err = read_file(err);
  return ran;
}

std::vector<std::string> wrapped(std::vector<std::string> args) {
  args.insert(args.begin(), STACKTALLY_RUN_PATH);
  return args;
}

Value last_json(const std::string& path) {
  std::istringstream lines(read_file(path));
  std::string line, last;
  while (std::getline(lines, line))
    if (!line.empty()) last = line;
  if (last.empty()) throw std::runtime_error("no report in " + path);
  return json_lite::parse(last);
}

std::string commands(const Value& report) {
  std::string out;
  for (const Value& p : report["processes"].array)
    out += std::to_string(p["pid"].integer()) + " [" + p["command"].string + "] " +
           std::to_string(p["descriptors"].integer()) +
           (p.object.count("note") != 0 ? " " + p["note"].string : "") + "\n";
  return out;
}

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// The keepers that a run with output directory dir left: by name, and by the
// log they append to.
int keepers_of(const std::string& dir) {
  int found = 0;
  const std::string log = "STACKTALLY_KEEP_LOG=" + dir + "/stacktally.log";
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      if (atoi(entry->d_name) <= 0) continue;
      const std::string base = std::string("/proc/") + entry->d_name;
      if (read_file(base + "/comm") != "stacktally-keep\n") continue;
      const std::string env = read_file(base + "/environ");
      if (env.find(log + std::string(1, '\0')) != std::string::npos) ++found;
    }
    closedir(proc);
  }
  return found;
}

bool wait_gone(pid_t pid, std::chrono::seconds timeout) {
  const auto until = Clock::now() + timeout;
  while (alive(pid) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !alive(pid);
}

// Real programs of the host: not there to an emulated build, and a sanitized
// probe must be one that an uninstrumented program can load.
class CiMode : public testing::Test {
 protected:
  void SetUp() override {
    if (*STACKTALLY_TEST_EMULATOR) GTEST_SKIP() << "the host's programs cannot load the ARM probe";
    work_ = make_temp_dir();
    Ran r = run_in(work_, wrapped({"--json", "-r", work_ + "/probe.json", "/bin/sh", "-c", "exit 0"}));
    bool loaded = false;
    try {
      loaded = r.exited(0) && last_json(work_ + "/probe.json")["processes"][0]["record_file"].kind ==
                                  Value::kString;
    } catch (const std::exception&) {
    }
    if (!loaded) GTEST_SKIP() << "the probe does not load into an uninstrumented program: " << r.err;
  }
  // Each case's runs leave their output directories, and the shells their
  // cores, in its work directory.
  void TearDown() override {
    if (!work_.empty()) std::filesystem::remove_all(work_);
  }
  bool have(const char* program) { return access(program, X_OK) == 0; }
  std::string work_;
};

// ---- returning when the program returns -------------------------------------

struct DaemonCase {
  const char* name;
  std::vector<std::string> command;
  // The start of the left-running process's command line; empty where it may
  // be caught before its exec.
  const char* daemon;
};

void PrintTo(const DaemonCase& c, std::ostream* os) { *os << c.name; }

class LeftRunning : public CiMode, public testing::WithParamInterface<DaemonCase> {};

// Returned when the program returned: the daemon still runs, reported as
// such. How long that takes beside bare and valgrind is
// benchmarks/run/daemon_bench's.
TEST_P(LeftRunning, ReturnsWithTheProgramAndReportsTheDaemonStillRunning) {
  const DaemonCase& c = GetParam();
  if (!have(c.command[0].c_str())) GTEST_SKIP() << "no " << c.command[0];
  const std::string home = work_ + "/gnupg";
  mkdir(home.c_str(), 0700);
  auto gnupg = [&] { setenv("GNUPGHOME", home.c_str(), 1); };
  std::vector<std::string> args = {"--json", "-r", work_ + "/report.json"};
  args.insert(args.end(), c.command.begin(), c.command.end());
  Ran w = run_in(work_, wrapped(args), std::chrono::seconds(20), gnupg);
  ASSERT_TRUE(w.exited(0)) << w.how() << w.err;
  const Value report = last_json(work_ + "/report.json");
  std::vector<pid_t> left;
  for (const Value& p : report["processes"].array)
    if (p.object.count("note") != 0 && p["note"].string == "still running when the program ended; left running") {
      left.push_back(static_cast<pid_t>(p["pid"].integer()));
      EXPECT_EQ(p["command"].string.rfind(c.daemon, 0), 0u) << commands(report);
      EXPECT_TRUE(p["from_mirror"].boolean);
    }
  ASSERT_FALSE(left.empty()) << commands(report);
  for (pid_t pid : left) {
    EXPECT_TRUE(alive(pid)) << "the daemon was stopped";
    kill(pid, SIGTERM);
    EXPECT_TRUE(wait_gone(pid, std::chrono::seconds(10)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    CiMode, LeftRunning,
    testing::Values(
        // gpg-connect-agent starts gpg-agent, which forks into the background.
        DaemonCase{"GpgAgent", {"/usr/bin/gpg-connect-agent", "/bye"}, "gpg-agent"},
        DaemonCase{"ShellBackgroundJob", {"/bin/sh", "-c", "sleep 5 &"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// What a left-running process does afterwards still reaches the directory:
// its exit dump, and the dumps of what it starts after the wrapper is gone
// (their mirrors and log socket kept by the keeper); --report-dir renders them
// in every form, and the keeper goes once they have ended.
TEST_F(CiMode, LaterDumpsLandInTheDirectoryAndReportDirRendersThem) {
  const std::string dir = work_ + "/out";
  Ran w = run_in(work_, wrapped({"--json", "-r", work_ + "/report.json", "-o", dir, "/bin/sh", "-c",
                                 "(sleep 1; sh -c 'exec 6</etc/hostname; sleep 0.3; true') &"}));
  ASSERT_TRUE(w.exited(0)) << w.how() << w.err;
  const Value run = last_json(work_ + "/report.json");
  std::vector<pid_t> left;
  for (const Value& p : run["processes"].array)
    if (p.object.count("note") != 0 && p["note"].string.find("left running") != std::string::npos)
      left.push_back(static_cast<pid_t>(p["pid"].integer()));
  ASSERT_FALSE(left.empty()) << commands(run);
  EXPECT_TRUE(alive(left[0])) << "the wrapper waited for it";
  EXPECT_EQ(keepers_of(dir), 1);
  // Another run meanwhile removes the mirror directories no wrapper holds: the
  // keeper holds this one on.
  EXPECT_TRUE(run_in(work_, wrapped({"-r", "/dev/null", "/bin/true"})).exited(0));
  // Read while it runs, from the mirror the keeper keeps.
  Ran early = run_in(work_, wrapped({"--report-dir", dir, "--json"}));
  EXPECT_TRUE(early.exited(0)) << early.how() << early.err;
  bool live = false;
  const Value running = json_lite::parse(early.out);
  for (const Value& p : running["processes"].array)
    live = live || (p["pid"].integer() == left[0] && p["from_mirror"].boolean &&
                    p["note"].string == "still running, no dump yet; what it holds now");
  EXPECT_TRUE(live) << early.out;
  for (pid_t pid : left) ASSERT_TRUE(wait_gone(pid, std::chrono::seconds(20)));
  // The keeper removes the mirrors once nothing of them runs.
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (keepers_of(dir) != 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(keepers_of(dir), 0) << "the keeper stayed";

  Ran json = run_in(work_, wrapped({"--report-dir", dir, "--json", "--error-exitcode", "7",
                                    "--folded", work_ + "/folded"}));
  EXPECT_TRUE(json.exited(7)) << json.how() << json.err;
  write_file(work_ + "/dir.json", json.out);
  Ran valid = run_in(work_, {PYTHON3_PATH, VALIDATE_REPORT_PATH, REPORT_SCHEMA_PATH, work_ + "/dir.json"});
  EXPECT_TRUE(valid.exited(0)) << valid.out << valid.err;
  const Value report = json_lite::parse(json.out);
  EXPECT_EQ(report["when"].string, "directory");
  EXPECT_EQ(report["argv"][0].string, "/bin/sh");
  const Value* holder = nullptr;
  for (const Value& p : report["processes"].array)
    if (p["descriptors"].integer() == 1) holder = &p;
  ASSERT_NE(holder, nullptr) << commands(report);
  EXPECT_NE(json.out.find("/etc/hostname"), std::string::npos) << json.out;
  EXPECT_NE(read_file(work_ + "/folded").find(" 1\n"), std::string::npos) << read_file(work_ + "/folded");
  EXPECT_NE(read_file(dir + "/stacktally.log").find(std::to_string((*holder)["pid"].integer())),
            std::string::npos)
      << "the late process's records did not reach the log";

  Ran text = run_in(work_, wrapped({"--report-dir", dir}));
  EXPECT_TRUE(text.exited(0)) << text.how() << text.err;
  EXPECT_NE(text.out.find("== stacktally-run: records of /bin/sh in " + dir), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("1 descriptor left open"), std::string::npos) << text.out;
  EXPECT_EQ(text.err, "");
}

// What a process left running holds is in use, not leaked: --error-exitcode
// waits for its exit dump, which --wait-children waits for.
// What a process left running holds is in use, not leaked: --error-exitcode
// waits for its exit dump, which --wait-children waits for.
// A process left running that ends at once, while the wrapper still reads the
// mirrors for its report: the keeper must not take them away first.
TEST_F(CiMode, ADaemonEndingAtOnceLeavesTheReportWhole) {
  // The ends spread over the wrapper's last few milliseconds.
  for (int round = 0; round < 40; ++round) {
    const std::string report_path = work_ + "/race" + std::to_string(round) + ".json";
    const std::string script = "sleep 0.0" + std::to_string(round % 4) + std::to_string(round % 10) + " &";
    Ran w = run_in(work_, wrapped({"--json", "-r", report_path, "/bin/sh", "-c", script}));
    ASSERT_TRUE(w.exited(0)) << w.how() << w.err;
    const Value report = last_json(report_path);
    ASSERT_GE(report["processes"].size(), 2u) << "round " << round << "\n" << commands(report);
    EXPECT_EQ(report["processes"][0]["record_file"].kind, Value::kString)
        << "round " << round << "\n" << commands(report);
  }
}

TEST_F(CiMode, WaitChildrenWaitsAndSaysForWhat) {
  const char* script = "(exec 6</etc/hostname; sleep 1) & sleep 0.3";
  Ran left = run_in(work_, wrapped({"--error-exitcode", "99", "--json", "-r", work_ + "/left.json",
                                    "/bin/sh", "-c", script}));
  EXPECT_TRUE(left.exited(0)) << left.how() << left.err;
  const Value report = last_json(work_ + "/left.json");
  bool holds = false;
  for (const Value& p : report["processes"].array)
    holds = holds || (p["descriptors"].integer() == 1 && p["note"].string.find("left running") != std::string::npos);
  EXPECT_TRUE(holds) << commands(report);

  Ran w = run_in(work_, wrapped({"--wait-children", "--error-exitcode", "99", "/bin/sh", "-c", script}));
  EXPECT_TRUE(w.exited(99)) << w.how() << w.err;
  EXPECT_GE(w.seconds, 1.0);
  EXPECT_NE(w.err.find("has ended; waiting for 1 process it started that still run: "), std::string::npos)
      << w.err;
}

// ---- ending as the program ended ----------------------------------------------

class EndsAsTheProgram : public CiMode, public testing::WithParamInterface<int> {};

// Cores allowed: the program's own core is written where the system's
// core_pattern says, and the wrapper's status must say it wrote none.
TEST_P(EndsAsTheProgram, DiesOfTheSameSignalWithoutACoreOfItsOwn) {
  const int sig = GetParam();
  if (*STACKTALLY_TEST_SANITIZER && sig == SIGSEGV)
    GTEST_SKIP() << "the sanitizer's runtime in the wrapper keeps SIGSEGV for itself";
  const std::string kill_self = "kill -" + std::to_string(sig) + " $$";
  auto cores_allowed = [] {
    const rlimit any{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &any);
  };
  Ran bare = run_in(work_, {"/bin/sh", "-c", kill_self}, std::chrono::seconds(20), cores_allowed);
  ASSERT_TRUE(WIFSIGNALED(bare.status) && WTERMSIG(bare.status) == sig) << bare.how();
  unlink((work_ + "/core").c_str());
  Ran w = run_in(work_, wrapped({"-r", work_ + "/report", "/bin/sh", "-c", kill_self}),
                 std::chrono::seconds(20), cores_allowed);
  ASSERT_TRUE(WIFSIGNALED(w.status)) << w.how() << w.err;
  EXPECT_EQ(WTERMSIG(w.status), sig);
  EXPECT_FALSE(WCOREDUMP(w.status)) << "the wrapper dumped core";
  unlink((work_ + "/core").c_str());  // the program's own
  EXPECT_NE(read_file(work_ + "/report").find("was killed by signal " + std::to_string(sig)),
            std::string::npos);
  EXPECT_EQ(w.err, "") << "with -r the wrapper says nothing of the signal";
}

INSTANTIATE_TEST_SUITE_P(CiMode, EndsAsTheProgram, testing::Values(SIGTERM, SIGINT, SIGSEGV, SIGABRT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A loop in a shell on a real terminal, Ctrl-C typed once: bare and wrapped,
// it must stop there.
class CtrlC : public CiMode, public testing::WithParamInterface<bool> {};

TEST_P(CtrlC, StopsTheLoopAtTheFirstPress) {
  const bool under = GetParam();
  const std::string program =
      under ? std::string(STACKTALLY_RUN_PATH) + " -o " + work_ + "/out /bin/sleep 10" : "/bin/sleep 10";
  const std::string loop = "echo START; for i in 1 2 3; do " + program +
                           "; echo \"iteration $i rc=$?\"; done; echo LOOP-FINISHED";
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGINT, SIG_DFL);
    execl("/bin/bash", "bash", "-c", loop.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  auto read_for = [&](std::chrono::milliseconds span) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      char buffer[512];
      const ssize_t n = read(master, buffer, sizeof(buffer));
      if (n <= 0) return;
      seen.append(buffer, static_cast<size_t>(n));
    }
  };
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (seen.find("START") == std::string::npos && Clock::now() < until) read_for(std::chrono::milliseconds(50));
  ASSERT_NE(seen.find("START"), std::string::npos) << seen;
  // Time for the wrapper to start its program and wait for it.
  read_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(write(master, "\x03", 1), 1);
  int status = 0;
  pid_t got = 0;
  while ((got = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < until + std::chrono::seconds(20))
    read_for(std::chrono::milliseconds(50));
  if (got == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  read_for(std::chrono::milliseconds(100));
  close(master);
  ASSERT_NE(got, 0) << "the loop went on: " << seen;
  EXPECT_EQ(seen.find("iteration 2"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("LOOP-FINISHED"), std::string::npos) << seen;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << seen;
}

INSTANTIATE_TEST_SUITE_P(CiMode, CtrlC, testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Wrapped" : "Bare"); });

// ---- failing only on the program's own leaks ----------------------------------

struct RuntimeCase {
  const char* name;
  std::vector<std::string> command;  // run in a directory with the files below
  int without_defaults;              // the status with --no-default-suppressions
};

void PrintTo(const RuntimeCase& c, std::ostream* os) { *os << c.name; }

class DefaultSuppressions : public CiMode, public testing::WithParamInterface<RuntimeCase> {};

// 0 when only what the runtime holds by design is left; 99 when its own code
// leaked (the twins), with the built-in entries in place.
TEST_P(DefaultSuppressions, PassTheRuntimeAndCatchItsCode) {
  const RuntimeCase& c = GetParam();
  if (!have(c.command[0].c_str())) GTEST_SKIP() << "no " << c.command[0];
  write_file(work_ + "/noop.sh", "true\n");
  write_file(work_ + "/leak.sh", "exec 3</etc/hostname\ntrue\n");
  write_file(work_ + "/Makefile", "all: a b\na:\n\t@sleep 0.1\nb:\n\t@sleep 0.1\n");
  write_file(work_ + "/leak.mk", "all: a b\na:\n\t@exec 3</etc/hostname; sleep 0.1\nb:\n\t@sleep 0.1\n");
  const bool twin = std::string(c.name).find("Leaking") != std::string::npos;
  for (const bool defaults : {true, false}) {
    std::vector<std::string> args = {"--error-exitcode", "99", "--json", "-r", work_ + "/report.json"};
    if (!defaults) args.push_back("--no-default-suppressions");
    args.insert(args.end(), c.command.begin(), c.command.end());
    Ran r = run_in(work_, wrapped(args));
    std::string why;
    try {
      why = commands(last_json(work_ + "/report.json"));
    } catch (const std::exception& e) {
      why = e.what();
    }
    const int expected = defaults ? (twin ? 99 : 0) : c.without_defaults;
    EXPECT_TRUE(r.exited(expected)) << (defaults ? "defaults: " : "no defaults: ") << r.how() << "\n"
                                    << why << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    CiMode, DefaultSuppressions,
    testing::Values(
        RuntimeCase{"Node", {"/usr/bin/node", "-e", "0"}, 99},
        RuntimeCase{"LeakingNode", {"/usr/bin/node", "-e", "require('fs').openSync('/etc/hostname')"}, 99},
        RuntimeCase{"BashScript", {"/bin/bash", "noop.sh"}, 99},
        RuntimeCase{"LeakingBashScript", {"/bin/bash", "leak.sh"}, 99},
        RuntimeCase{"ParallelMake", {"/usr/bin/make", "-s", "-j2"}, 99},
        RuntimeCase{"LeakingParallelMake", {"/usr/bin/make", "-s", "-j2", "-f", "leak.mk"}, 99},
        // Nothing held after start-up: no entry, and none needed.
        RuntimeCase{"Python3", {"/usr/bin/python3", "-c", "pass"}, 0},
        RuntimeCase{"Perl", {"/usr/bin/perl", "-e", "0"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The C library's connection to /dev/log, where one can be had: a mount
// namespace of the test's own, its /dev a fresh tmpfs with the host's devices
// bound in and a datagram socket at /dev/log (kept open, so that one message
// queues on it with no reader).
bool dev_log_of_our_own(const std::string& host_dev) {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  auto put = [](const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) close(fd);
    return ok;
  };
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  put("/proc/self/setgroups", "deny");
  if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("/dev", host_dev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
      mount("ci-mode-dev", "/dev", "tmpfs", 0, "mode=0755") != 0)
    return false;
  for (const char* name : {"null", "zero", "full", "random", "urandom"}) {
    const std::string at = std::string("/dev/") + name;
    close(open(at.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
    if (mount((host_dev + "/" + name).c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  }
  if (mkdir("/dev/shm", 01777) != 0) return false;
  const int log = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, "/dev/log");
  return log >= 0 && bind(log, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

struct SyslogCase {
  const char* name;
  const char* script;
  int status;
};

void PrintTo(const SyslogCase& c, std::ostream* os) { *os << c.name; }

class SyslogConnection : public CiMode, public testing::WithParamInterface<SyslogCase> {};

TEST_P(SyslogConnection, IsTheCLibrarysOwnAndOnlyThat) {
  if (!have("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  const std::string host_dev = work_ + "/host-dev";
  ASSERT_EQ(mkdir(host_dev.c_str(), 0755), 0);
  Ran r = run_in(work_,
                 wrapped({"--error-exitcode", "99", "--json", "-r", work_ + "/report.json",
                          "/usr/bin/python3", "-c", GetParam().script}),
                 std::chrono::seconds(60), [&] {
                   if (!dev_log_of_our_own(host_dev)) _exit(77);
                 });
  rmdir(host_dev.c_str());
  if (r.exited(77)) GTEST_SKIP() << "no mount namespace of our own here";
  std::string why;
  try {
    const Value report = last_json(work_ + "/report.json");
    why = commands(report);
    EXPECT_EQ(report["processes"][0]["suppressed"][0]["name"].string, "libc-syslog-connection") << why;
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << " " << r.err;
  }
  EXPECT_TRUE(r.exited(GetParam().status)) << r.how() << "\n" << why << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    CiMode, SyslogConnection,
    testing::Values(SyslogCase{"Syslog", "import syslog; syslog.syslog('hello')", 0},
                    // The same kind of socket, made by the program's own code
                    // beside the C library's, and never closed.
                    SyslogCase{"LeakingTwin",
                               "import os, socket, syslog; syslog.syslog('hello')\n"
                               "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                               "s.connect('/dev/log'); os.dup(s.fileno())",
                               99}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the compact report ---------------------------------------------------------

struct LoopCase {
  const char* name;
  const char* loop;
  const char* closing;  // the line that counts the quiet processes
  int sections;         // without --show-all
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class FortyCommands : public CiMode, public testing::WithParamInterface<LoopCase> {};

TEST_P(FortyCommands, GiveAReportOfAFewLines) {
  const LoopCase& c = GetParam();
  Ran r = run_in(work_, wrapped({"-r", work_ + "/report", "/bin/bash", "-c", c.loop}));
  ASSERT_TRUE(r.exited(0)) << r.how() << r.err;
  const std::string text = read_file(work_ + "/report");
  printf("%s", text.c_str());
  EXPECT_NE(text.find("\n" + std::string(c.closing) + "; --show-all lists them\n"), std::string::npos) << text;
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(text, "\nprocess "), static_cast<size_t>(c.sections)) << text;
  EXPECT_LE(count(text, "\n"), 7u + 30u * c.sections) << text;

  Ran all = run_in(work_, wrapped({"--show-all", "-r", work_ + "/all", "/bin/bash", "-c", c.loop}));
  ASSERT_TRUE(all.exited(0)) << all.how() << all.err;
  // Every image: bash, and each /bin/true's forked bash and the true it exec'd.
  EXPECT_EQ(count(read_file(work_ + "/all"), "\nprocess "), 81u) << read_file(work_ + "/all");
  Ran json = run_in(work_, wrapped({"--json", "-r", work_ + "/json", "/bin/bash", "-c", c.loop}));
  ASSERT_TRUE(json.exited(0)) << json.how() << json.err;
  EXPECT_EQ(last_json(work_ + "/json")["processes"].size(), 81u);
}

INSTANTIATE_TEST_SUITE_P(
    CiMode, FortyCommands,
    testing::Values(
        LoopCase{"NoneLeaks", "for i in {1..40}; do /bin/true; done",
                 "all 41 processes closed every descriptor they made", 0},
        LoopCase{"OneLeaks",
                 "/bin/sh -c 'exec 3</etc/hostname'; for i in {1..39}; do /bin/true; done",
                 "40 other processes closed every descriptor they made", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- any file as the report, and a quiet standard error ------------------------

struct ReportFileCase {
  const char* name;
  const char* file;
  bool report_on_stdout;
};

void PrintTo(const ReportFileCase& c, std::ostream* os) { *os << c.name; }

class AnyReportFile : public CiMode, public testing::WithParamInterface<ReportFileCase> {};

TEST_P(AnyReportFile, TakesTheReportAndLeavesStandardErrorToTheProgram) {
  const ReportFileCase& c = GetParam();
  // A program that leaves a daemon behind and dies of a signal: everything the
  // wrapper would have said of it on its own.
  Ran r = run_in(work_, wrapped({"-r", c.file, "/bin/sh", "-c", "sleep 1 & echo program-out; kill -TERM $$"}));
  ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGTERM) << r.how() << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("program-out\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("== stacktally-run: /bin/sh was killed by signal 15") != std::string::npos,
            c.report_on_stdout)
      << r.out;
}

INSTANTIATE_TEST_SUITE_P(CiMode, AnyReportFile,
                         testing::Values(ReportFileCase{"DevNull", "/dev/null", false},
                                         ReportFileCase{"DevStdout", "/dev/stdout", true},
                                         ReportFileCase{"DevFd1", "/dev/fd/1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
