// The probe stays out of the program's way: real programs under the real
// wrapper, at their limits (descriptors, file size, a small /dev/shm), on the
// numbers the probe holds, with their own connect to the log daemon's path,
// and with the wrapper killed under them. Each runs bare too where the bare
// run is the measure.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json_lite.h"
#include "file_text.h"

namespace {

using json_lite::Value;

struct Ran {
  int status = -1;  // exit status, or 128 + signal; -1 when the watchdog killed it
  std::string out, err;
};

// A scratch directory per case; scripts see it as $W, the wrapper as $WRAPPER,
// the emulator (empty natively) as $EMU.
class Work {
 public:
  Work() {
    char pattern[] = "/tmp/probe-way-test.XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Starts script under /bin/sh in a process group of its own; its output
  // goes to files named after tag.
  pid_t start(const std::string& script, const std::string& tag) const {
    const std::string out = path(tag + ".out"), err = path(tag + ".err");
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      const int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      // Nothing of the test binary's reaches the program.
      syscall(SYS_close_range, 3u, ~0u, 0);
      setenv("W", dir_.c_str(), 1);
      setenv("WRAPPER", STACKTALLY_RUN_PATH, 1);
      setenv("EMU", STACKTALLY_TEST_EMULATOR, 1);
      if (*STACKTALLY_TEST_EMULATOR) setenv("STACKTALLY_RUN_EMULATOR", STACKTALLY_TEST_EMULATOR, 1);
      setenv("LEAK", WAY_DIR "/leak_to_emfile", 1);
      setenv("CONNECT", WAY_DIR "/own_logdw_connect", 1);
      setenv("NUMBERS", WAY_DIR "/reserve_numbers", 1);
      setenv("FD_LEAKS", FD_LEAKS_PATH, 1);
      setenv("STACKS", WAY_DIR "/stacks_then_kill", 1);
      setenv("RACE", WAY_DIR "/reserve_race", 1);
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(126);
    }
    return pid;
  }

  // Runs script to its end, or kills it after timeout.
  Ran run(const std::string& script, const std::string& tag = "run",
          std::chrono::seconds timeout = std::chrono::seconds(120)) const {
    const pid_t pid = start(script, tag);
    Ran ran;
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "watchdog: " << script;
        ran.status = -1;
        return ran;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ran.out = read_file(path(tag + ".out"));
    ran.err = read_file(path(tag + ".err"));
    return ran;
  }

  // The final JSON report of a wrapped run written with -r "$W/report.json".
  Value report() const {
    std::istringstream lines(read_file(path("report.json")));
    std::string line, last;
    while (std::getline(lines, line))
      if (!line.empty()) last = line;
    if (last.empty()) throw std::runtime_error("no report in " + dir_);
    return json_lite::parse(last);
  }

 private:
  std::string dir_;
};

// The wrapper with a JSON report and its output directory in $W.
const char kWrapped[] = "$EMU \"$WRAPPER\" --json -r \"$W/report.json\" -o \"$W/out\" -- ";

// The section's remarks, one a line; none when it has no "remarks".
std::string remarks_of(const Value& process) {
  std::string all;
  const auto it = process.object.find("remarks");
  if (it == process.object.end()) return all;
  for (const Value& remark : it->second.array) all += remark.string + "\n";
  return all;
}

// Standard error less the wrapper's own lines (an emulator refuses it a
// subreaper, and it says so): what the program wrote there.
std::string programs_part(const std::string& err) {
  std::string part;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("stacktally-run: ", 0) != 0) part += line + "\n";
  return part;
}

// "held N" on the program's standard output.
int held_of(const std::string& out) {
  const size_t at = out.find("held ");
  return at == std::string::npos ? -1 : atoi(out.c_str() + at + 5);
}

// ---- running out of descriptors ---------------------------------------------------

struct LimitCase {
  const char* name;
  rlim_t limit;
  bool set_by_program;  // lowered by the program itself, after the probe placed its reserve
};

class LeakToTheLimit : public testing::TestWithParam<LimitCase> {};

// The program opens until EMFILE and exits normally. Its section counts every
// descriptor it held; its standard error is byte for byte the bare run's (the
// library's fallback once wrote its records there); and the only numbers the
// probe took from it are its reserve and those the report names as its own.
TEST_P(LeakToTheLimit, ReportCountsEveryDescriptorAndStandardErrorIsBare) {
  const LimitCase& c = GetParam();
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < c.limit)
    GTEST_SKIP() << "the hard limit here is " << limit.rlim_max;
  Work work;
  const std::string ulimit = c.set_by_program ? "exec " : "ulimit -n " + std::to_string(c.limit) + " && exec ";
  const std::string leak = c.set_by_program ? "\"$LEAK\" 1000000 " + std::to_string(c.limit) : "\"$LEAK\"";
  const Ran bare = work.run(ulimit + "$EMU " + leak, "bare");
  const Ran probed = work.run(ulimit + kWrapped + leak, "probed");
  ASSERT_EQ(bare.status, 0) << bare.err;
  ASSERT_EQ(probed.status, 0) << probed.err;
  EXPECT_EQ(programs_part(probed.err), bare.err);
  EXPECT_NE(bare.err.find("Too many open files"), std::string::npos) << bare.err;

  const Value report = work.report();
  ASSERT_EQ(report["processes"].size(), 1u);
  const Value& p = report["processes"][0];
  const int held = held_of(probed.out);
  ASSERT_GT(held, 0) << probed.out;
  EXPECT_EQ(p["record_file"].kind, Value::kString) << remarks_of(p);
  EXPECT_FALSE(p["from_mirror"].boolean);
  EXPECT_EQ(p["descriptors"].integer(), held);
  // What the program paid: the reserve, and the probe's and the tracker's
  // own numbers below its limit.
  int own_below = 0;
  for (const Value& own : p["own"].array) own_below += own["fd"].integer() < static_cast<long long>(c.limit);
  EXPECT_EQ(held_of(bare.out) - held, own_below + 1) << "bare " << bare.out << "probed " << probed.out;
  // The exit dump's log records found a socket too: the summary is there (its
  // size is the tracker's, whose table ends below the larger limit).
  const std::string log = read_file(report["log_file"].string);
  EXPECT_NE(log.find(" I stacktally: find most common stack, size: "), std::string::npos)
      << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
}

INSTANTIATE_TEST_SUITE_P(Probe, LeakToTheLimit,
                         testing::Values(LimitCase{"Limit128", 128, false}, LimitCase{"Limit20000", 20000, false},
                                         LimitCase{"Limit128SetByTheProgram", 128, true}),
                         [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// ---- the mirror's file against the program's limits ------------------------------

struct MirrorCase {
  const char* name;
  const char* setup;     // run before the wrapper, in the same shell
  // What the section must say of the mirror: "" for nothing, null where the
  // record file is cut before it could say it.
  const char* remark;
  bool needs_namespace;  // a private mount namespace, for a /dev/shm of its own
  bool whole_record;     // the record file fits the limit
  // The limit is the program's alone, set by a shell under the wrapper: one
  // that small would cut the wrapper's own report too.
  bool inside = false;
};

class MirrorWithinLimits : public testing::TestWithParam<MirrorCase> {};

// The example leaks 8 descriptors; whatever the mirror had room for, the
// program runs to its end (no SIGXFSZ, no SIGBUS), and all 8 are counted
// where the record file fits the limit. One that does not is cut short, not
// written past the limit: that would be a SIGXFSZ too.
TEST_P(MirrorWithinLimits, ProgramRunsToItsEndAndTheReportSaysWhatTheMirrorLacked) {
  const MirrorCase& c = GetParam();
  Work work;
  if (c.inside && *STACKTALLY_TEST_EMULATOR) GTEST_SKIP() << "the probe is not the host shell's here";
  std::string script = c.inside ? std::string(kWrapped) + "sh -c '" + c.setup + " && exec \"$FD_LEAKS\"'"
                                : std::string(c.setup) + " && exec " + kWrapped + "\"$FD_LEAKS\"";
  if (c.needs_namespace) {
    if (geteuid() != 0) GTEST_SKIP() << "a tmpfs of its own needs root here";
    const Ran probe = work.run("unshare -m --propagation private true", "unshare");
    if (probe.status != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;
    script = "exec unshare -m --propagation private sh -c '" + script + "'";
  }
  const Ran probed = work.run(script);
  ASSERT_EQ(probed.status, 0) << probed.err;
  const Value report = work.report();
  // A shell that execs the program has a section of its own image, which says
  // what replaced it; the program's image is the next section of that pid.
  const size_t images = c.inside ? 2 : 1;
  ASSERT_EQ(report["processes"].size(), images);
  const Value& p = report["processes"][images - 1];
  if (c.inside) {
    const Value& shell = report["processes"][0];
    EXPECT_EQ(shell["pid"].integer(), p["pid"].integer());
    EXPECT_NE(shell["note"].string.find("it exec'd into"), std::string::npos) << shell["note"].string;
  }
  EXPECT_EQ(p["record_file"].kind, Value::kString);
  if (c.whole_record) {
    EXPECT_EQ(p["descriptors"].integer(), 8);
    EXPECT_TRUE(p["complete"].boolean);
  } else {
    // Cut before its account line, or with the account's own flag down.
    const auto complete = p.object.find("complete");
    EXPECT_TRUE(complete == p.object.end() || !complete->second.boolean);
  }
  const std::string remarks = remarks_of(p);
  if (c.remark != nullptr && *c.remark == '\0') {
    EXPECT_EQ(remarks, "");
  } else if (c.remark != nullptr) {
    EXPECT_NE(remarks.find(c.remark), std::string::npos) << remarks;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Probe, MirrorWithinLimits,
    testing::Values(MirrorCase{"FileSizeOneMebibyte", "ulimit -f 1024", "", false, true},
                    MirrorCase{"FileSizeSixteenKibibytes", "ulimit -f 16",
                               "ran without its mirror: the file-size limit is too small for it", false, true},
                    MirrorCase{"FileSizeOneKibibyte", "ulimit -f 1", nullptr, false, false, true},
                    MirrorCase{"DevShmOfSixteenKibibytes", "mount -t tmpfs -o size=16k tmpfs /dev/shm",
                               "ran without its mirror: its file system has no room for it", true, true}),
    [](const testing::TestParamInfo<MirrorCase>& info) { return std::string(info.param.name); });

// A /dev/shm with room for what a mirror has real from its start (44 KiB:
// header, index, the first page of slots), the page that names the program's
// first descriptors and four stacks: the ten
// stacks of a program that is then killed find room for some, and its
// section, from the mirror alone, still counts all ten descriptors and says
// how many stacks had no room.
TEST(MirrorWithoutRoom, KilledProgramKeepsEveryDescriptorAndSaysWhatWasLeftOut) {
  if (geteuid() != 0) GTEST_SKIP() << "a tmpfs of its own needs root here";
  Work work;
  const Ran probe = work.run("unshare -m --propagation private true", "unshare");
  if (probe.status != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;
  const Ran probed = work.run(std::string("exec unshare -m --propagation private sh -c '"
                                          "mount -t tmpfs -o size=64k tmpfs /dev/shm && exec ") +
                              kWrapped + "\"$STACKS\" 10'");
  ASSERT_EQ(probed.status, 128 + SIGKILL) << probed.err;
  const Value report = work.report();
  ASSERT_EQ(report["processes"].size(), 1u);
  const Value& p = report["processes"][0];
  EXPECT_TRUE(p["from_mirror"].boolean);
  EXPECT_EQ(p["descriptors"].integer(), 10);
  size_t with_frames = 0;
  for (const Value& stack : p["stacks"].array) with_frames += stack["frames"].array.empty() ? 0 : 1;
  EXPECT_GE(with_frames, 1u);
  EXPECT_LT(with_frames, 10u);
  EXPECT_NE(remarks_of(p).find("its mirror had no room for " + std::to_string(10 - with_frames) + " stacks"),
            std::string::npos)
      << remarks_of(p);
}

// ---- what the program sees of the probe's numbers and calls -----------------------

struct BareCase {
  const char* name;
  const char* setup;     // run first, in the same shell ("true" for nothing)
  const char* command;   // the program and its arguments, for the shell
  const char* expected;  // what the bare run prints, in part
  bool host_program;     // the program is the host's (a shell), not one of ours
};

class AsBare : public testing::TestWithParam<BareCase> {};

// Bare and under the wrapper, the program prints the same answers.
TEST_P(AsBare, ProgramSeesWhatItSeesBare) {
  const BareCase& c = GetParam();
  if (c.host_program && *STACKTALLY_TEST_EMULATOR) GTEST_SKIP() << "the probe is not the host's here";
  Work work;
  const std::string setup = std::string(c.setup) + " && exec ";
  const Ran bare = work.run(setup + (c.host_program ? "" : "$EMU ") + c.command, "bare");
  ASSERT_EQ(bare.status, 0) << bare.err;
  ASSERT_NE(bare.out.find(c.expected), std::string::npos) << bare.out;
  const Ran probed = work.run(setup + kWrapped + c.command, "probed");
  ASSERT_EQ(probed.status, 0) << probed.err;
  EXPECT_EQ(probed.out, bare.out);
  EXPECT_GE(work.report()["processes"].size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Probe, AsBare,
    testing::Values(
        // The library's connect goes to the receiver; the program's own fails
        // as it does bare and leaves its socket non-blocking.
        BareCase{"OwnConnectToTheLogDaemon", "true", "\"$CONNECT\"", "connect -1 ENOENT, non-blocking\n", false},
        // The numbers the probe holds for itself are the program's to use: its
        // reserve sits at the top of the limit, and at most at 1023.
        BareCase{"TheTopNumber", "ulimit -n 1024", "\"$NUMBERS\" \"$W/top\" top", "file holds:\ndata\nmore\n",
                 false},
        BareCase{"NumbersOfAHigherLimit", "ulimit -n 4096", "\"$NUMBERS\" \"$W/top\" 1023 top",
                 "file holds:\ndata\nmore\ndata\nmore\n", false},
        // Given up, taken again and moved while other threads fill the table
        // to just below it, round after round (a watchdog ends a hang).
        BareCase{"TheTopNumberRacedByThreads", "ulimit -n 1024", "\"$RACE\" \"$W\"", "ok\n", false},
        BareCase{"TheTopNumberFromTheShell", "ulimit -n 1024",
                 "bash -c 'exec 1023>\"$W/shell\"; echo data >&1023; cat \"$W/shell\"'", "data\n", true}),
    [](const testing::TestParamInfo<BareCase>& info) { return std::string(info.param.name); });

// ---- the wrapper killed under the program ------------------------------------------

// The state letter of a process, or 0 once it is gone.
char state_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

bool ended(pid_t pid) {
  const char state = state_of(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

pid_t pid_in(const std::string& path, std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    const std::string text = read_file(path);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(atoi(text.c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

template <typename Done>
bool wait_until(Done done, std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A SIGKILL of the wrapper ends the program it started, as killing valgrind
// ends the program under it; a daemon the program started (setsid, in the
// background) lives on, and what its probe logs after that goes into the
// output directory, none of it into the daemon's standard error.
TEST(WrapperKilled, ProgramEndsWithItAndADaemonLivesOnWritingOnlyIntoTheOutputDirectory) {
  if (*STACKTALLY_TEST_EMULATOR) GTEST_SKIP() << "the program is the host's shell, which the probe here is not for";
  Work work;
  const pid_t wrapper = work.start(
      "exec $EMU \"$WRAPPER\" -o \"$W/out\" -- sh -c '"
      "echo $$ > \"$W/program.pid\"; "
      "(setsid sh -c \"echo \\$\\$ > \\\"\\$W/daemon.pid\\\"; "
      "while [ ! -e \\\"\\$W/go\\\" ]; do sleep 0.05; done; exec cat /dev/null\" 2> \"$W/daemon.err\" &); "
      "exec sleep 600'",
      "wrapper");
  const pid_t program = pid_in(work.path("program.pid"), std::chrono::seconds(30));
  const pid_t daemon = pid_in(work.path("daemon.pid"), std::chrono::seconds(30));
  ASSERT_GT(program, 0);
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(wrapper, SIGKILL), 0);
  waitpid(wrapper, nullptr, 0);

  EXPECT_TRUE(wait_until([&] { return ended(program); }, std::chrono::seconds(10)))
      << "the program runs on without its wrapper: state " << state_of(program);
  EXPECT_FALSE(ended(daemon)) << "the daemon was ended with the wrapper";
  std::ofstream(work.path("go")) << "go\n";
  const bool daemon_done = wait_until([&] { return ended(daemon); }, std::chrono::seconds(30));
  if (!daemon_done) kill(daemon, SIGKILL);
  if (!ended(program)) kill(program, SIGKILL);
  ASSERT_TRUE(daemon_done);

  EXPECT_EQ(read_file(work.path("daemon.err")), "");
  const std::string filed = read_file(work.path("out/stacktally.log.p" + std::to_string(daemon)));
  EXPECT_NE(filed.find("stacktally: "), std::string::npos) << filed;
  // Its record file: in a directory of its own image's, or, once its mirror's
  // directory went with the wrapper, in the output directory itself.
  bool dumped = false;
  if (DIR* d = opendir(work.path("out").c_str())) {
    const std::string own_dir = "p" + std::to_string(daemon) + ".";
    const std::string file = "_p" + std::to_string(daemon);
    while (dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      dumped = dumped || name.rfind(own_dir, 0) == 0 ||
               (name.rfind("track_u", 0) == 0 && name.size() > file.size() &&
                name.compare(name.size() - file.size(), file.size(), file) == 0);
    }
    closedir(d);
  }
  EXPECT_TRUE(dumped) << "no record file of the daemon's in " << work.path("out");
}

}  // namespace
