// Misused descriptors, end to end: small programs of our own that misuse
// numbers in known functions, and correct real programs that must get none,
// each run under stacktally-run with a watchdog; the JSON report is read back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json_lite.h"
#include "file_text.h"

namespace {

using json_lite::Value;

struct Outcome {
  int status = -1;  // the wrapper's exit status; -1 when the watchdog killed it
  Value report;     // the final report
  std::vector<Value> live;  // the live reports before it, in order
  std::string err;
};

// stacktally-run --json on command, killed after timeout_s.
// kInherited: a number the program finds open when it starts.
constexpr int kInherited = 20;

Outcome run(std::vector<std::string> command, int timeout_s = 120,
        std::vector<std::string> options = {}, bool inherit = false) {
  char pattern[] = "/tmp/misuse-test.XXXXXX";
  const std::string dir = mkdtemp(pattern);
  std::vector<std::string> argv;
  if (*STACKTALLY_TEST_EMULATOR) argv.push_back(STACKTALLY_TEST_EMULATOR);
  argv.insert(argv.end(), {STACKTALLY_RUN_PATH, "--json", "-r", dir + "/report.jsonl", "-o", dir + "/out"});
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    // Nothing of the test binary's reaches the program.
    syscall(SYS_close_range, 3u, ~0u, 0);
    if (inherit) {
      const int fd = open("/dev/null", O_RDONLY);
      if (fd < 0 || dup2(fd, kInherited) != kInherited) _exit(125);
      close(fd);
    }
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    if (*STACKTALLY_TEST_EMULATOR) setenv("STACKTALLY_RUN_EMULATOR", STACKTALLY_TEST_EMULATOR, 1);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(126);
  }
  Outcome r;
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.err = read_file(dir + "/stderr");
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.err = read_file(dir + "/stderr");
  std::istringstream lines(read_file(dir + "/report.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    if (r.report.kind != Value::kNull) r.live.push_back(std::move(r.report));
    r.report = json_lite::parse(line);
  }
  return r;
}

std::string frame0(const Value& frames) {
  return frames.kind == Value::kArray && frames.size() > 0 ? frames[0]["name"].string : "";
}

// Every misuse of every process, as "kind fd call".
std::vector<std::string> misuses_of(const Value& report) {
  std::vector<std::string> out;
  for (const Value& p : report["processes"].array)
    for (const Value& m : p["misuses"].array)
      out.push_back(m["kind"].string + " " + std::to_string(m["fd"].integer()) + " " + m["call"].string);
  return out;
}

struct Case {
  const char* mode;
  const char* kind;
  const char* call;
  const char* at;         // frame 0 of the misusing call
  const char* closed_by;  // frame 0 of the close before, "" for null
  const char* made_by;    // frame 0 of the maker, "" for null
  size_t numbers = 1;     // misuses, one per number
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.mode; }

class EachKind : public testing::TestWithParam<Case> {};

TEST_P(EachKind, IsReportedWithItsThreeStacks) {
  const Case& c = GetParam();
  Outcome r = run({MISUSE_CASES_PATH, c.mode});
  ASSERT_EQ(r.status, 0) << r.err;
  const Value& process = r.report["processes"][0];
  ASSERT_EQ(process["misuses"].size(), c.numbers) << testing::PrintToString(misuses_of(r.report));
  const Value& m = process["misuses"][0];
  EXPECT_EQ(m["kind"].string, c.kind);
  EXPECT_EQ(m["call"].string, c.call);
  EXPECT_EQ(m["count"].integer(), 1);
  EXPECT_EQ(frame0(m["frames"]), c.at);
  if (*c.closed_by) {
    EXPECT_EQ(frame0(m["closed_by"]), c.closed_by);
  } else {
    EXPECT_EQ(m["closed_by"].kind, Value::kNull);
  }
  if (*c.made_by) {
    EXPECT_EQ(frame0(m["made_by"]), c.made_by);
  } else {
    EXPECT_EQ(m["made_by"].kind, Value::kNull);
  }
  EXPECT_FALSE(m["inherited"].boolean);
  // The misusing call's own frame has its source line.
  ASSERT_GT(m["frames"].size(), 0u);
  ASSERT_GT(m["frames"][0]["source"].size(), 0u);
  EXPECT_NE(m["frames"][0]["source"][0]["file"].string.find("misuse_cases.c"), std::string::npos);
}

const Case kCases[] = {
    {"closed-twice", "closed-twice", "close", "second_closer", "first_closer", "make_it"},
    {"use-after-close", "use-after-close", "write", "write_after", "first_closer", "make_it"},
    {"never-made", "never-made", "fstat", "touch_never_made", "", ""},
    {"invalid", "invalid", "close", "close_negative", "", ""},
    // Both numbers of the range, each with the same three stacks.
    {"close-range-twice", "closed-twice", "close_range", "second_range", "first_range", "make_it", 2},
};
INSTANTIATE_TEST_SUITE_P(Misuse, EachKind, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.mode;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

// Also in quarantine, where the number holds a path-only placeholder that the
// kernel accepts for fstat, fcntl and dup: each call still fails as on a
// closed number, and is caught.
TEST(Misuse, EveryCheckedCallIsCaughtAfterClose) {
  for (const bool quarantine : {false, true}) {
    Outcome r = run({MISUSE_CASES_PATH, "calls"}, 120,
                    quarantine ? std::vector<std::string>{"--quarantine"} : std::vector<std::string>{});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> calls;
    for (const Value& m : r.report["processes"][0]["misuses"].array) {
      EXPECT_EQ(m["kind"].string, "use-after-close") << m["call"].string;
      EXPECT_EQ(frame0(m["closed_by"]), "first_closer") << m["call"].string;
      calls.insert(m["call"].string);
    }
    std::set<std::string> expected = {"read",  "pread", "pwrite", "readv", "writev", "send",
                                      "recv",  "ioctl", "fcntl",  "fstat", "lseek",  "fsync",
                                      "dup",   "dup2",  "mmap",   "epoll_ctl"};
    // A sanitized probe leaves mmap to the sanitizer's runtime.
    if (*STACKTALLY_TEST_SANITIZER) expected.erase("mmap");
    EXPECT_EQ(calls, expected) << (quarantine ? "in quarantine" : "bare");
  }
}

TEST(Misuse, ErrorExitcodeFailsOnAMisuseAlone) {
  Outcome misused = run({MISUSE_CASES_PATH, "use-after-close"}, 120, {"--error-exitcode", "42"});
  EXPECT_EQ(misused.status, 42) << misused.err;
  Outcome quiet = run({MISUSE_CASES_PATH, "quiet"}, 120, {"--error-exitcode", "42"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
}

// An entry that names a misuse takes it out of the report and of
// --error-exitcode; a leak entry with the same frames does not.
TEST(Misuse, SuppressionsNamingAMisuseTakeItOut) {
  struct Entry {
    const char* text;
    bool takes;
  };
  const Entry entries[] = {
      {"{\n  known\n  stacktally:closed-twice\n  fun:second_closer\n}\n", true},
      {"{\n  known\n  stacktally:misuse\n  fun:second_*\n  fun:main\n}\n", true},
      {"{\n  known\n  stacktally:use-after-close\n  fun:second_closer\n}\n", false},
      {"{\n  known\n  stacktally:fd\n  fun:second_closer\n}\n", false},
      {"leak:second_closer\n", false},
  };
  for (const Entry& entry : entries) {
    char path[] = "/tmp/misuse-supp.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, entry.text, strlen(entry.text)), static_cast<ssize_t>(strlen(entry.text)));
    close(fd);
    Outcome r = run({MISUSE_CASES_PATH, "closed-twice"}, 120,
                    {"--suppressions", path, "--error-exitcode", "42"});
    unlink(path);
    const Value& process = r.report["processes"][0];
    EXPECT_EQ(r.status, entry.takes ? 0 : 42) << entry.text << r.err;
    EXPECT_EQ(process["misuses"].size(), entry.takes ? 0u : 1u) << entry.text;
    EXPECT_EQ(process["suppressed_misuses"].size(), entry.takes ? 1u : 0u) << entry.text;
  }
}

// Two threads close one descriptor at once while a third opens and closes: the
// program runs to its end, and what is reported is a close of a number gone.
TEST(Misuse, DoubleCloseRacingAnOpenerIsReportedAsClosedTwice) {
  // The two closes are a race on the descriptor, which ThreadSanitizer
  // reports itself (the program alone exits 66 there).
  if (std::string(STACKTALLY_TEST_SANITIZER).find("thread") != std::string::npos)
    GTEST_SKIP() << "ThreadSanitizer reports the racing closes of the program itself";
  // Fewer rounds where every thread start is slow (a sanitizer, an emulator).
  const bool slow = *STACKTALLY_TEST_SANITIZER || *STACKTALLY_TEST_EMULATOR;
  const int rounds = slow ? 30 : 300;
  for (const bool quarantine : {false, true}) {
    Outcome r = run({MISUSE_CASES_PATH, "race", std::to_string(rounds)}, 240,
                    quarantine ? std::vector<std::string>{"--quarantine"} : std::vector<std::string>{});
    ASSERT_EQ(r.status, 0) << "watchdog or crash: " << r.err;
    const Value& misuses = r.report["processes"][0]["misuses"];
    ASSERT_GT(misuses.size(), 0u);
    int64_t caught = 0;
    for (const Value& m : misuses.array) {
      EXPECT_EQ(m["kind"].string, "closed-twice");
      EXPECT_EQ(m["call"].string, "close");
      EXPECT_GE(m["fd"].integer(), 3);
      caught += m["count"].integer();
    }
    // Bare, the opener may be given the number between the two closes (its
    // descriptor is then the one closed twice); in quarantine it never is, and
    // of each round's two closes exactly one is refused.
    if (quarantine) {
      EXPECT_EQ(caught, rounds);
    }
  }
}

// A number open when the process started is the process's to close once: its
// second close is reported, made by no stack of the image's own. With the
// quarantine as well, where the number stays taken in between.
TEST(Misuse, InheritedNumberClosedTwiceIsReported) {
  for (const bool quarantine : {false, true}) {
    Outcome r = run({MISUSE_CASES_PATH, "close-20-twice"}, 120,
                    quarantine ? std::vector<std::string>{"--quarantine"} : std::vector<std::string>{}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(misuses_of(r.report), std::vector<std::string>{"closed-twice 20 close"}) << quarantine;
    for (const Value& p : r.report["processes"].array) {
      for (const Value& m : p["misuses"].array) {
        EXPECT_EQ(frame0(m["frames"]), "second_closer");
        EXPECT_EQ(frame0(m["closed_by"]), "first_closer");
        EXPECT_EQ(m["made_by"].kind, Value::kNull);
        EXPECT_TRUE(m["inherited"].boolean);
      }
    }
  }
}

// Before any dump the misuses are in the mirror: a process killed without its
// exit dump, and live reports of a running one, show them so far, with their
// three stacks and, for the killed one, the count of its three second closes.
TEST(Misuse, MisusesSoFarComeFromTheMirror) {
  struct Way {
    const char* mode;
    std::vector<std::string> options;
    int status;
    int64_t count;
  };
  const Way ways[] = {
      {"closed-twice-then-killed", {}, 128 + SIGKILL, 3},
      {"closed-twice-then-sleep", {"--every", "1"}, 0, 1},
  };
  for (const Way& way : ways) {
    Outcome r = run({MISUSE_CASES_PATH, way.mode}, 120, way.options);
    ASSERT_EQ(r.status, way.status) << way.mode << ": " << r.err;
    // The killed process's final report is its mirror's; the sleeping one's
    // live reports are, its final one comes from its exit dump.
    std::vector<const Value*> reports = {&r.report};
    if (!way.options.empty()) {
      reports.clear();
      for (const Value& live : r.live) reports.push_back(&live);
      ASSERT_GT(reports.size(), 0u) << way.mode;
    }
    for (const Value* report : reports) {
      ASSERT_EQ(misuses_of(*report), std::vector<std::string>{"closed-twice 3 close"}) << way.mode;
      const Value& m = (*report)["processes"][0]["misuses"][0];
      EXPECT_EQ(m["count"].integer(), way.count) << way.mode;
      EXPECT_EQ(frame0(m["frames"]), "second_closer") << way.mode;
      EXPECT_EQ(frame0(m["closed_by"]), "first_closer") << way.mode;
      EXPECT_EQ(frame0(m["made_by"]), "make_it") << way.mode;
      ASSERT_GT(m["frames"].size(), 0u);
      ASSERT_GT(m["frames"][0]["source"].size(), 0u) << way.mode;
      EXPECT_NE(m["frames"][0]["source"][0]["file"].string.find("misuse_cases.c"), std::string::npos);
    }
  }
}

// With --quarantine a closed number stays taken, so that what would have hit
// another code path's descriptor is caught. Each case is run bare as well, where
// the number was handed out again: the fault the quarantine exists for.
struct QuarantineCase {
  const char* mode;
  const char* kind;
  const char* call;
  const char* at;
  const char* closed_by;
  int bare_status;     // the program's status without the quarantine
  size_t bare_misuses;
};

void PrintTo(const QuarantineCase& c, std::ostream* os) { *os << c.mode; }

class Quarantine : public testing::TestWithParam<QuarantineCase> {};

TEST_P(Quarantine, CatchesWhatReuseWouldHide) {
  const QuarantineCase& c = GetParam();
  // An emulated program cannot exec another without the host's binfmt
  // handler: there the exec'd image is left out.
  const std::vector<std::string> command = {MISUSE_CASES_PATH, c.mode, *STACKTALLY_TEST_EMULATOR ? "no-exec" : ""};
  Outcome bare = run(command);
  EXPECT_EQ(bare.status, c.bare_status) << bare.err;
  size_t bare_misuses = 0;
  for (const Value& p : bare.report["processes"].array) bare_misuses += p["misuses"].size();
  EXPECT_EQ(bare_misuses, c.bare_misuses) << testing::PrintToString(misuses_of(bare.report));

  Outcome r = run(command, 120, {"--quarantine"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Exactly one misuse in the whole tree, with the first close's stack.
  const Value* found = nullptr;
  size_t misuses = 0;
  for (const Value& p : r.report["processes"].array) {
    for (const Value& m : p["misuses"].array) {
      found = &m;
      ++misuses;
    }
    // The placeholders are no descriptors of the program's.
    EXPECT_EQ(p["descriptors"].integer(), 0) << p["command"].string;
  }
  ASSERT_EQ(misuses, 1u) << testing::PrintToString(misuses_of(r.report));
  EXPECT_EQ((*found)["kind"].string, c.kind);
  EXPECT_EQ((*found)["call"].string, c.call);
  EXPECT_EQ(frame0((*found)["frames"]), c.at);
  EXPECT_EQ(frame0((*found)["closed_by"]), c.closed_by);
  EXPECT_EQ(frame0((*found)["made_by"]), "make_it");
}

const QuarantineCase kQuarantineCases[] = {
    // Bare, the second close closes the socket pair's first end: its send
    // fails (status 3), reported as a use after close.
    {"quarantine-socket", "closed-twice", "close", "second_closer", "first_closer", 3, 1},
    // Bare, the write goes to the file opened since: nothing to see.
    {"quarantine-stale-write", "use-after-close", "write", "write_after", "first_closer", 0, 0},
    // Kept in the process and in a forked child (where the second close is),
    // gone in an exec'd image; bare, no number is kept at all (status 4).
    {"quarantine-shapes", "closed-twice", "close", "second_closer", "first_closer", 4, 0},
};
INSTANTIATE_TEST_SUITE_P(Misuse, Quarantine, testing::ValuesIn(kQuarantineCases),
                         [](const testing::TestParamInfo<QuarantineCase>& info) {
                           std::string name = info.param.mode;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

// Live reports read the process's table beside its mirror: a placeholder there
// is neither a descriptor the probe never saw made nor one of its own.
TEST(Misuse, QuarantinedNumbersStayOutOfLiveReports) {
  Outcome r = run({MISUSE_CASES_PATH, "quarantine-hold"}, 120, {"--quarantine", "--every", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_GT(r.live.size(), 0u) << r.err;
  int accounted = 0;
  for (const Value& live : r.live) {
    for (const Value& p : live["processes"].array) {
      EXPECT_EQ(p["descriptors"].integer(), 0);
      // A report can find a process without its account yet (one did on a
      // loaded machine, most likely taken while the probe was starting):
      // it then says nothing of the numbers to compare.
      if (p.object.count("open") == 0) continue;
      ++accounted;
      EXPECT_EQ(p["open"].integer(), p["standard"].integer() + p["inherited"].integer());
    }
  }
  EXPECT_GT(accounted, 0) << "no live report had the process's account";
}

// Correct programs: close-everything loops, "is it open?" tests, real
// interpreters and tools.
TEST(Misuse, CorrectProgramsGetNone) {
  std::vector<std::vector<std::string>> programs = {{MISUSE_CASES_PATH, "quiet"}};
  // The host's programs are not the emulated target's.
  const bool host = !*STACKTALLY_TEST_EMULATOR;
  if (host) {
    programs.push_back(
        {"/bin/bash", "-c", "exec 3</dev/null; exec 3<&-; ls / >/dev/null; x=$(echo hi); echo $x >/dev/null"});
    programs.push_back({"/usr/bin/git", "--version"});
  }
  if (host && access(PYTHON3_PATH, X_OK) == 0)
    programs.push_back({PYTHON3_PATH, "-c", "import subprocess; subprocess.run(['true'], check=True)"});
  if (host && access(NODE_PATH, X_OK) == 0)
    programs.push_back({NODE_PATH, "-e", "require('child_process').execSync('true')"});
  for (const auto& program : programs) {
    Outcome r = run(program, 180);
    ASSERT_EQ(r.status, 0) << program[0] << ": " << r.err;
    EXPECT_EQ(misuses_of(r.report), std::vector<std::string>{}) << program[0] << " " << program.back();
  }
}

// The quarantine changes which numbers the program is given: correct programs
// that close and reuse numbers (a shell's redirections, a subprocess's pipes)
// still run as before and get no misuse.
TEST(Misuse, CorrectProgramsGetNoneInQuarantine) {
  std::vector<std::vector<std::string>> programs = {{MISUSE_CASES_PATH, "quiet"}};
  const bool host = !*STACKTALLY_TEST_EMULATOR;
  if (host)
    programs.push_back({"/bin/bash", "-c",
                        "exec 3</dev/null; exec 3<&-; exec 4>/dev/null; exec 4>&-; ls / >/dev/null; "
                        "x=$(echo hi); test \"$x\" = hi"});
  if (host && access(PYTHON3_PATH, X_OK) == 0)
    programs.push_back({PYTHON3_PATH, "-c",
                        "import subprocess\n"
                        "for _ in range(20): subprocess.run(['true'], check=True)\n"
                        "out = subprocess.run(['echo', 'hi'], capture_output=True, check=True).stdout\n"
                        "assert out == b'hi\\n', out"});
  for (const auto& program : programs) {
    Outcome r = run(program, 180, {"--quarantine"});
    ASSERT_EQ(r.status, 0) << program[0] << ": " << r.err;
    EXPECT_EQ(misuses_of(r.report), std::vector<std::string>{}) << program[0] << " " << program.back();
  }
}

}  // namespace
