// stacktally-run -p end to end: real running processes (a service of ours,
// python3, node), attached through the kernel and detached again; the checks
// read the JSON report and what the processes themselves said they did.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_lite.h"
#include "file_text.h"

// Starts real target processes, attaches stacktally-run to them by pid while they leak on a
// signal, and compares the descriptors in the JSON report with the numbers the targets print
// themselves. Child spawns and reads both the targets and the tool. Attach::attach runs the tool,
// triggers the leak once the tool says it is attached, and parses its report into reports_;
// process_of, stacks_naming and fds_of then pick out the stack to check. A target that is to be
// signalled must have printed "ready" first. A refusal to attach skips the tests built on Attach,
// while the unprivileged ones expect it.
extern char** environ;

namespace {

using json_lite::Value;
using Clock = std::chrono::steady_clock;

// A child process with its standard output (or error) read line by line.
class Child {
 public:
  Child(const std::vector<std::string>& argv, bool read_stderr = false) {
    int p[2];
    // Close-on-exec keeps both pipe ends out of every spawned program; the dup2 below gives the
    // child a copy without that flag. If another child inherited the write end, end of file would
    // not arrive when this one exits. On failure pid_ and out_ both stay -1.
    if (pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, p[1], read_stderr ? 2 : 1);
    std::vector<char*> args;
    // posix_spawnp wants char* pointers. They point into argv's own strings, which outlive the
    // call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A failed spawn leaves pid_ at -1, which the destructor tests before it kills and the tests
    // can check with pid().
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end gone, read() returns 0 once the child side has
    // closed its own.
    close(p[1]);
    out_ = p[0];
  }
  ~Child() {
    // kill(-1) would signal every process it may, so pid_ must be positive; after wait() the
    // number may already belong to another process, hence reaped_.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  pid_t pid() const { return pid_; }

  // The next line that starts with prefix, within the timeout; "" if none.
  std::string line_starting(const std::string& prefix, int timeout_ms = 10000) {
    // The deadline covers the whole search, so a child that keeps printing other lines cannot
    // extend it.
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // Lines passed over on the way are taken out of buffer_ too and remain only in lines_. A
      // later call cannot find them, so callers must ask for lines in the order the child prints
      // them.
      for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        lines_.push_back(line);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again; the time left is worked out afresh and
      // ends the loop at zero.
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof(chunk));
      // End of file gives "" as a timeout does. A last piece without a newline stays in buffer_
      // and is never returned.
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    // Follows the shell's convention: an exit status as it is, a death by signal as 128 plus its
    // number, so SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string buffer_;
  std::vector<std::string> lines_;
};

// Takes the words that begin with a digit, so "leaked 5 6 7" gives {5, 6, 7}. A word such as -1 is
// skipped and a repeated number counts once, which is why callers check the size of the set as
// well.
std::set<int> numbers_in(const std::string& text) {
  std::set<int> out;
  std::istringstream words(text);
  for (std::string w; words >> w;)
    if (!w.empty() && isdigit(static_cast<unsigned char>(w[0]))) out.insert(std::stoi(w));
  return out;
}

std::set<int> open_fds(pid_t pid) {
  std::set<int> fds;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    // The entries of /proc/PID/fd are named by descriptor number; only "." and ".." begin with a
    // dot. If the directory cannot be opened the set stays empty.
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') fds.insert(atoi(e->d_name));
    closedir(d);
  }
  return fds;
}

// What the process holds for longer than an instant: its tidy paths have a
// descriptor or two open at any moment.
std::set<int> lasting_fds(pid_t pid) {
  std::set<int> fds = open_fds(pid);
  // Keeps the intersection of six samples 5 ms apart. With {0, 1, 2, 5} and then {0, 1, 2, 6},
  // both 5 and 6 drop out, and a number once dropped cannot come back.
  for (int i = 0; i < 5; ++i) {
    usleep(5000);
    std::set<int> now = open_fds(pid), both;
    for (int fd : fds)
      if (now.count(fd) != 0) both.insert(fd);
    fds = both;
  }
  return fds;
}

const Value* process_of(const Value& report, pid_t pid) {
  // The result points into report, so report must outlive it; for entries of reports_ that means
  // until the next attach(), which clears them.
  for (const Value& p : report["processes"].array)
    if (p["pid"].integer() == pid) return &p;
  return nullptr;
}

// Whether any frame of the stack is the function, from file (a suffix).
bool names(const Value& stack, const std::string& function, const std::string& file) {
  // A frame may hold several source entries, and function and file must match in the same one.
  // Function names are compared whole. The length is checked before the suffix, as the subtraction
  // would wrap for a shorter path: "/src/leaking_server.cpp" has 23 characters, the suffix 18, so
  // the comparison starts at 5.
  for (const Value& frame : stack["frames"].array)
    for (const Value& line : frame["source"].array)
      if (line["function"].string == function &&
          (file.empty() || (line["file"].kind == Value::kString &&
                            line["file"].string.size() >= file.size() &&
                            line["file"].string.compare(line["file"].string.size() - file.size(),
                                                        file.size(), file) == 0)))
        return true;
  return false;
}

// The stacks of a process that name the function.
std::vector<const Value*> stacks_naming(const Value& process, const std::string& function,
                                        const std::string& file = "") {
  // A stack is added once however many of its frames match, so the size of the result counts
  // distinct stacks. The pointers lead into process.
  std::vector<const Value*> out;
  for (const Value& s : process["stacks"].array)
    if (names(s, function, file)) out.push_back(&s);
  return out;
}

std::set<int> fds_of(const Value& stack) {
  // Being a set, this would hide a descriptor listed twice; tests that care compare the stack's
  // count too.
  std::set<int> fds;
  for (const Value& fd : stack["fds"].array) fds.insert(static_cast<int>(fd.integer()));
  return fds;
}

// Holds a temporary directory for the reports and what the last attach() learned. A test calls
// attach(), then looks at skip_reason_ before it relies on reports_.
class Attach : public testing::Test {
 protected:
  void SetUp() override {
#if !defined(__x86_64__)
    GTEST_SKIP() << "attaching is built for x86-64 only";
#endif
    // A skip here returns before dir_ is set. GoogleTest then leaves out the test body but still
    // calls TearDown, which is why that checks dir_.
    if (geteuid() != 0) GTEST_SKIP() << "attaching needs root (or CAP_PERFMON with CAP_SYS_PTRACE)";
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/attach-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    if (!dir_.empty()) {
      // rmdir removes only an empty directory. A test that writes a file under another name has to
      // unlink it itself, or the directory stays behind.
      for (const char* f : {"/report.json", "/script", "/a", "/b", "/c"}) unlink((dir_ + f).c_str());
      rmdir(dir_.c_str());
    }
  }

  // Runs stacktally-run -p on pid with the options; once it says it is
  // attached, calls during(); returns its status and leaves the reports.
  int attach(pid_t pid, std::vector<std::string> options, const std::function<void()>& during = [] {}) {
    std::vector<std::string> argv = {STACKTALLY_RUN_PATH, "-p", std::to_string(pid), "--json", "-r",
                                     dir_ + "/report.json"};
    argv.insert(argv.end(), options.begin(), options.end());
    // The tool's messages are read from its standard error.
    Child run(argv, true);
    attached_line_ = run.line_starting("stacktally-run: ", 20000);
    if (attached_line_.find("attached to") == std::string::npos) {
      const int status = run.wait();
      // Only a refusal sets skip_reason_. Any other first line, or none within 20 seconds, leaves
      // it empty, so the test goes on to fail on its own checks. Reports are not read on this
      // path.
      if (attached_line_.find("cannot attach") != std::string::npos)
        skip_reason_ = attached_line_;
      return status;
    }
    // Runs while the tool is attached, so what it triggers must be over before --duration ends;
    // wait() then blocks until the tool has detached and written its last report.
    during();
    const int status = run.wait();
    // The file holds one JSON document per line: any live reports first and the final one last,
    // which is why tests use reports_.back().
    std::istringstream lines(read_file(dir_ + "/report.json"));
    reports_.clear();
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) reports_.push_back(json_lite::Parser(line).parse());
    return status;
  }

  std::string dir_;
  std::string attached_line_, skip_reason_;
  std::vector<Value> reports_;
};

// Each source of the kernel's events, forced; the other tests take the
// default, BPF where it loads.
struct EventSource {
  // Becomes part of the test's name, where GoogleTest allows only letters, digits and underscores,
  // and names a report file when both sources run at once.
  const char* name;
  const char* option;    // of --attach-with
  const char* attached;  // what the first line says it attached with
};

// Attach already derives from testing::Test, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class AttachWith : public Attach, public testing::WithParamInterface<EventSource> {};

TEST_P(AttachWith, ServiceLeakingOnOnePathAmongManyIsNamedAndCountedExactly) {
  Child server({LEAKING_SERVER_PATH});
  ASSERT_EQ(server.line_starting("ready"), "ready");
  // Sampled before the attach, as it is compared both with the report's before_attach and with
  // what the service holds after the detach.
  const std::set<int> before = lasting_fds(server.pid());
  std::string leaked_line;
  const int status = attach(
      server.pid(), {"--duration", "3", "--error-exitcode", "9", "--attach-with", GetParam().option}, [&] {
        kill(server.pid(), SIGUSR1);
        leaked_line = server.line_starting("leaked");
      });
  if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  EXPECT_NE(attached_line_.find(GetParam().attached), std::string::npos) << attached_line_;
  ASSERT_FALSE(reports_.empty()) << attached_line_;
  // The 6 cuts off the word "leaked" and leaves the numbers.
  const std::set<int> leaked = numbers_in(leaked_line.substr(6));
  ASSERT_EQ(leaked.size(), 5u) << leaked_line;
  EXPECT_EQ(status, 9);  // a leak, so the CI status

  const Value& report = reports_.back();
  EXPECT_TRUE(report["finished"].boolean);
  EXPECT_EQ(report["events_lost"].integer(), 0);
  const Value* process = process_of(report, server.pid());
  ASSERT_NE(process, nullptr);
  // The tidy paths made thousands of descriptors meanwhile, all closed again
  // but the one or two in flight at the detach.
  for (const Value* tidy : stacks_naming(*process, "server::tidy()"))
    EXPECT_LE((*tidy)["count"].integer(), 2);
  const std::vector<const Value*> leaks = stacks_naming(*process, "server::open_config()");
  // All five leaks come through the same calls, so they must form one stack with a count of 5, not
  // five stacks.
  ASSERT_EQ(leaks.size(), 1u) << read_file(dir_ + "/report.json");
  const Value& stack = *leaks[0];
  EXPECT_EQ(stack["count"].integer(), 5);
  EXPECT_EQ(fds_of(stack), leaked);
  EXPECT_TRUE(names(stack, "server::open_config()", "leaking_server.cpp"));
  // Frame 0 is the innermost: the C library function that was called, before any of the service's
  // own.
  EXPECT_EQ(stack["frames"][0]["source"][0]["function"].string, "open64");
  // The ABI tag is part of the demangled name, and names() compares whole names, so it has to be
  // spelled out.
  EXPECT_TRUE(names(stack, "server::leak_some[abi:cxx11](int)", "leaking_server.cpp"));
  EXPECT_TRUE(names(stack, "main", "leaking_server.cpp"));
  EXPECT_EQ((*process)["before_attach"].integer(), static_cast<long long>(before.size()));

  // Detached, the service runs on as it ran, holding what it held.
  std::set<int> after = lasting_fds(server.pid());
  // The service still holds the leaked descriptors; without them it must have exactly the set it
  // had before.
  for (int fd : leaked) after.erase(fd);
  EXPECT_EQ(after, before);
  // The service answers SIGTERM with a "loops" line and exit status 0. Had the signal killed it,
  // wait() would give 143.
  kill(server.pid(), SIGTERM);
  EXPECT_FALSE(server.line_starting("loops").empty());
  EXPECT_EQ(server.wait(), 0);
}

// The third field is looked for in the tool's first line, so a forced source that quietly gave way
// to the other would fail the test.
const EventSource kEventSources[] = {
    {"bpf", "bpf", ", with BPF ("},
    {"perf_tracepoints", "perf", ", with perf tracepoints"},
};
INSTANTIATE_TEST_SUITE_P(Sources, AttachWith, testing::ValuesIn(kEventSources),
                         [](const auto& info) { return std::string(info.param.name); });

// Both sources on one process at once: a BPF program on a tracepoint can
// drop the event for the perf events on it (seen: the perf attach beside a
// BPF one lost four of the five leaks).
TEST_F(Attach, BpfAndPerfAttachedAtOnceEachSeeEveryLeak) {
  Child server({LEAKING_SERVER_PATH});
  ASSERT_EQ(server.line_starting("ready"), "ready");
  // Child has a destructor and so no implicit move. Held by value, a growing vector would copy it,
  // and destroying the old copy would kill the running tool.
  std::vector<std::unique_ptr<Child>> runs;
  for (const EventSource& source : kEventSources) {
    runs.push_back(std::make_unique<Child>(
        std::vector<std::string>{STACKTALLY_RUN_PATH, "-p", std::to_string(server.pid()), "--json", "-r",
                                 dir_ + "/" + source.name, "--duration", "3", "--attach-with", source.option},
        true));
    // Waiting here in each round means both tools are attached before the one signal below makes
    // the service leak.
    const std::string line = runs.back()->line_starting("stacktally-run: ", 20000);
    if (line.find("cannot attach") != std::string::npos) GTEST_SKIP() << line;
    ASSERT_NE(line.find(source.attached), std::string::npos) << line;
  }
  kill(server.pid(), SIGUSR1);
  const std::set<int> leaked = numbers_in(server.line_starting("leaked").substr(6));
  ASSERT_EQ(leaked.size(), 5u);
  for (size_t i = 0; i < runs.size(); ++i) {
    // Without --error-exitcode a leak does not change the status, so 0 is right although five
    // descriptors leaked.
    EXPECT_EQ(runs[i]->wait(), 0);
    const std::string path = dir_ + "/" + kEventSources[i].name;
    std::string last;
    std::istringstream lines(read_file(path));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) last = line;
    // TearDown does not know this name, so the file goes before the checks that could leave the
    // test early.
    unlink(path.c_str());
    ASSERT_FALSE(last.empty()) << kEventSources[i].name;
    const Value report = json_lite::Parser(last).parse();
    EXPECT_EQ(report["events_lost"].integer(), 0) << kEventSources[i].name;
    const Value* process = process_of(report, server.pid());
    ASSERT_NE(process, nullptr) << kEventSources[i].name;
    const std::vector<const Value*> leaks = stacks_naming(*process, "server::open_config()");
    ASSERT_EQ(leaks.size(), 1u) << kEventSources[i].name << ": " << last;
    EXPECT_EQ(fds_of(*leaks[0]), leaked) << kEventSources[i].name;
  }
}

// -r takes any file the shell could write to, as in a run (seen: refused
// /dev/null with "Invalid argument" when attached).
TEST_F(Attach, ReportGoesToADevice) {
  // Any process that lives long enough will do; the destructor kills it well before its 30 seconds
  // are over.
  Child target({"sleep", "30"});
  ASSERT_GT(target.pid(), 0);
  Child run({STACKTALLY_RUN_PATH, "-p", std::to_string(target.pid()), "--duration", "0.5", "-r", "/dev/null"},
            true);
  const std::string said = run.line_starting("stacktally-run: ");
  if (said.find("cannot attach") != std::string::npos) GTEST_SKIP() << said;
  EXPECT_NE(said.find("attached to"), std::string::npos) << said;
  EXPECT_EQ(run.wait(), 0) << said;
}

TEST_F(Attach, ThreadsAndChildrenStartedWhileAttachedAreFollowed) {
  Child server({LEAKING_SERVER_PATH});
  ASSERT_EQ(server.line_starting("ready"), "ready");
  std::string thread_line, child_line;
  attach(server.pid(), {"--duration", "2"}, [&] {
    kill(server.pid(), SIGUSR2);
    // The thread's line must be asked for first: line_starting drops what it passes over, and the
    // child's line comes after it.
    thread_line = server.line_starting("thread leaked");
    child_line = server.line_starting("child");
  });
  if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  ASSERT_FALSE(reports_.empty());
  const Value& report = reports_.back();
  const Value* parent = process_of(report, server.pid());
  ASSERT_NE(parent, nullptr);
  std::vector<const Value*> by_thread = stacks_naming(*parent, "server::thread_leak()");
  ASSERT_EQ(by_thread.size(), 1u);
  // 13 is the length of "thread leaked".
  EXPECT_EQ(fds_of(*by_thread[0]), numbers_in(thread_line.substr(13)));

  // "child PID leaked A B"
  std::istringstream words(child_line);
  std::string word;
  pid_t child = 0;
  words >> word >> child >> word;
  // Cut after "leaked" so that the pid is not taken for a descriptor: "child 4242 leaked 5 6"
  // gives child 4242 and {5, 6}.
  const std::set<int> child_fds = numbers_in(child_line.substr(child_line.find("leaked") + 6));
  // Only the service's pid was given to the tool, yet the process it forked must have a section of
  // its own.
  const Value* section = process_of(report, child);
  ASSERT_NE(section, nullptr) << child_line;
  std::vector<const Value*> by_child = stacks_naming(*section, "server::child_leak()");
  ASSERT_EQ(by_child.size(), 1u);
  EXPECT_EQ(fds_of(*by_child[0]), child_fds);
  EXPECT_EQ((*by_child[0])["origin"].string, "recorded");
  // This process is the service's child, not the test's, so no Child destructor would end it.
  kill(child, SIGKILL);
}

// No dynamic loader and no shared C library: the stack is unwound through
// the program's own frame tables, the C library's inside them.
TEST_F(Attach, StaticBinaryLeakIsNamedWithItsLines) {
  Child program({STATIC_LEAKER_PATH});
  ASSERT_EQ(program.line_starting("ready"), "ready");
  std::string leaked_line;
  attach(program.pid(), {"--duration", "2"}, [&] {
    kill(program.pid(), SIGUSR1);
    leaked_line = program.line_starting("leaked");
  });
  if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  ASSERT_FALSE(reports_.empty()) << attached_line_;
  const std::set<int> leaked = numbers_in(leaked_line.substr(6));
  ASSERT_EQ(leaked.size(), 2u) << leaked_line;
  const Value* process = process_of(reports_.back(), program.pid());
  ASSERT_NE(process, nullptr);
  // The file suffix is asked for as well, so the match needs line information and not just a
  // symbol name.
  const std::vector<const Value*> leaks = stacks_naming(*process, "leaky_open", "static_leaker.c");
  ASSERT_EQ(leaks.size(), 1u) << read_file(dir_ + "/report.json");
  EXPECT_EQ(fds_of(*leaks[0]), leaked);
  EXPECT_TRUE(names(*leaks[0], "leak_two", "static_leaker.c"));
  EXPECT_TRUE(names(*leaks[0], "main", "static_leaker.c"));
  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

TEST_F(Attach, LiveReportsGiveTheGrowthOfEachGroup) {
  Child server({LEAKING_SERVER_PATH});
  ASSERT_EQ(server.line_starting("ready"), "ready");
  // Reports fall due at 1, 2 and 3 seconds, and the final one comes at 3.5.
  attach(server.pid(), {"--duration", "3.5", "--every", "1"}, [&] {
    // Five leaks over half a second, well inside the first period.
    kill(server.pid(), SIGUSR1);
    server.line_starting("leaked");
  });
  if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  ASSERT_GE(reports_.size(), 4u);  // three live reports and the last
  const Value* first = process_of(reports_[0], server.pid());
  const Value* second = process_of(reports_[1], server.pid());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(reports_[0]["when"].string, "every");
  EXPECT_FALSE(reports_[0]["finished"].boolean);
  // The leak's group, by report; a tidy path's descriptor in flight at a
  // report may come and go beside it.
  auto leak = [&](const Value& report) -> const Value* {
    // Null when the process is absent or the leak is not exactly one stack.
    const Value* process = process_of(report, server.pid());
    if (process == nullptr) return nullptr;
    const auto leaks = stacks_naming(*process, "server::open_config()");
    return leaks.size() == 1 ? leaks[0] : nullptr;
  };
  const Value* in_first = leak(reports_[0]);
  const Value* in_second = leak(reports_[1]);
  const Value* in_third = leak(reports_[2]);
  ASSERT_NE(in_second, nullptr);
  ASSERT_NE(in_third, nullptr);
  // The first report may come before some of the leaks are seen. If it had 2, the second must show
  // a count of 5 and a growth of 3; if it had all 5, a growth of 0. By the third report the
  // leaking has stopped.
  const long long at_first = in_first == nullptr ? 0 : (*in_first)["count"].integer();
  EXPECT_EQ((*in_second)["count"].integer(), 5);
  EXPECT_EQ((*in_second)["growth"].integer(), 5 - at_first);
  EXPECT_EQ((*in_third)["growth"].integer(), 0);

  // Live and final reports alike keep to the schema.
  const std::string command = std::string(PYTHON3_PATH) + " " + VALIDATE_REPORT_PATH + " " +
                              REPORT_SCHEMA_PATH + " " + dir_ + "/report.json > " + dir_ + "/valid 2>&1";
  // The validator's output goes to a file so that a failure can show it; the file is removed below
  // because TearDown does not know it.
  EXPECT_EQ(system(command.c_str()), 0) << read_file(dir_ + "/valid");
  unlink((dir_ + "/valid").c_str());
}

// Interpreters name their C functions; the counts are what the script made.
struct Runtime {
  const char* name;
  const char* interpreter;
  const char* script;
  const char* function;  // a native function on the leak's stack
};

class AttachRuntime : public Attach, public testing::WithParamInterface<Runtime> {};

TEST_P(AttachRuntime, ScriptLeakIsCountedWithItsNativeStack) {
  const Runtime& r = GetParam();
  if (access(r.interpreter, X_OK) != 0) GTEST_SKIP() << r.interpreter << " is not installed";
  {
    // The inner scope closes the stream, so the whole script is on disk before the interpreter
    // opens it.
    std::ofstream script(dir_ + "/script");
    script << r.script;
  }
  // The script gets the directory as its argument and makes a, b and c there, the names TearDown
  // removes.
  Child program({r.interpreter, dir_ + "/script", dir_});
  // Both scripts set their SIGUSR1 handler before they print "ready"; a signal sent sooner would
  // meet the default action.
  ASSERT_EQ(program.line_starting("ready", 20000), "ready");
  std::string leaked_line;
  attach(program.pid(), {"--duration", "3"}, [&] {
    kill(program.pid(), SIGUSR1);
    leaked_line = program.line_starting("leaked", 20000);
  });
  if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  ASSERT_FALSE(reports_.empty());
  const std::set<int> leaked = numbers_in(leaked_line.substr(6));
  ASSERT_EQ(leaked.size(), 3u) << leaked_line;
  const Value* process = process_of(reports_.back(), program.pid());
  ASSERT_NE(process, nullptr);
  bool found = false;
  for (const Value& stack : (*process)["stacks"].array) {
    // The stack is picked by its exact set of descriptors, and the function is checked afterwards.
    // Leaks spread over two stacks would match neither and leave found false.
    if (fds_of(stack) != leaked) continue;
    found = true;
    EXPECT_EQ(stack["count"].integer(), 3);
    EXPECT_TRUE(names(stack, r.function, "")) << "no frame names " << r.function;
  }
  EXPECT_TRUE(found) << read_file(dir_ + "/report.json");
}

// Both scripts open and close /etc/passwd every 10 ms as background traffic until the signal, then
// keep three files open through one call path. In the Python one the condition of the
// comprehension runs before its element, so each file exists when keep_open opens it; the file
// object made there is dropped at once and its descriptor closed. The last 30 seconds of waiting
// keep the process alive past the 3 seconds of the attach.
const Runtime kRuntimes[] = {
    {"python3", "/usr/bin/python3",
     "import os, signal, sys, time\n"
     "go = []\n"
     "signal.signal(signal.SIGUSR1, lambda *a: go.append(1))\n"
     "def keep_open(path):\n"
     "    return os.open(path, os.O_RDONLY)\n"
     "print('ready', flush=True)\n"
     "while not go:\n"
     "    os.close(os.open('/etc/passwd', os.O_RDONLY)); time.sleep(0.01)\n"
     "kept = [keep_open(sys.argv[1] + '/' + n) for n in ('a', 'b', 'c') if open(sys.argv[1] + '/' + n, 'w')]\n"
     "print('leaked', *kept, flush=True)\n"
     "time.sleep(30)\n",
     "_PyEval_EvalFrameDefault"},
    {"node", "/usr/bin/node",
     "const fs = require('fs');\n"
     "let go = false;\n"
     "process.on('SIGUSR1', () => { go = true; });\n"
     "function keepOpen(p) { fs.writeFileSync(p, ''); return fs.openSync(p, 'r'); }\n"
     "console.log('ready');\n"
     "const t = setInterval(() => {\n"
     "  fs.closeSync(fs.openSync('/etc/passwd', 'r'));\n"
     "  if (!go) return;\n"
     "  clearInterval(t);\n"
     "  const kept = ['a', 'b', 'c'].map(n => keepOpen(process.argv[2] + '/' + n));\n"
     "  console.log('leaked', ...kept);\n"
     "  setTimeout(() => {}, 30000);\n"
     "}, 10);\n",
     "uv_fs_open"},
};

INSTANTIATE_TEST_SUITE_P(Runtimes, AttachRuntime, testing::ValuesIn(kRuntimes),
                         [](const auto& info) { return std::string(info.param.name); });

// Without privilege: by default BPF is refused first and the tracepoints'
// refusal is the one said, with what to change; forced, each says its own.
struct Unprivileged {
  const char* name;
  const char* option;
  const char* what_to_change;
};

// Not built on Attach: it needs no directory or report, and the tool is started through setpriv,
// which attach() cannot do.
class AttachUnprivileged : public testing::TestWithParam<Unprivileged> {};

TEST_P(AttachUnprivileged, ItSaysWhatToChange) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "attaching is built for x86-64 only";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "dropping privilege needs root";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  Child target({"sleep", "30"});
  ASSERT_GT(target.pid(), 0);
  // setpriv drops the ids and then executes the tool in its own place, so the line and the status
  // read here are the tool's. The target still runs as root, which user 65534 may not trace.
  Child run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", STACKTALLY_RUN_PATH,
             "-p", std::to_string(target.pid()), "--duration", "1", "--attach-with", GetParam().option},
            true);
  const std::string said = run.line_starting("stacktally-run: ");
  // 125 is the tool's status when it could not attach, apart from any the --error-exitcode option
  // would give.
  EXPECT_EQ(run.wait(), 125);
  EXPECT_NE(said.find("cannot attach: not allowed to trace process " + std::to_string(target.pid())),
            std::string::npos)
      << said;
  EXPECT_NE(said.find(GetParam().what_to_change), std::string::npos) << said;
}

// The default must end with the same advice as forced perf, since that is tried last; only forced
// bpf names the capabilities.
const Unprivileged kUnprivileged[] = {
    {"by_default", "auto", "perf_event_paranoid"},
    {"perf_tracepoints", "perf", "perf_event_paranoid"},
    {"bpf", "bpf", "CAP_BPF, CAP_PERFMON and CAP_SYS_PTRACE"},
};
INSTANTIATE_TEST_SUITE_P(Sources, AttachUnprivileged, testing::ValuesIn(kUnprivileged),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
