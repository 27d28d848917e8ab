// stacktally-run run as root beside another user (uid 65534, through
// setpriv) who plants links, directories, regions and datagrams where the run
// keeps its files, and beside a program that cuts and scribbles over its own
// mirror region; and what a SIGKILLed wrapper leaves behind. The real tool,
// probe and programs throughout.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json_lite.h"
#include "mirror_layout.h"
#include "file_text.h"

// hostile_program.c scribbles a descriptor slot at this offset.
static_assert(offsetof(mirror::Region, descriptors) == 4096 + 16384 + 8192 + 8192 + 4096);

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWatchdog = std::chrono::seconds(60);
constexpr const char* kNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int as_nobody(const std::string& command) {
  return system((kNobody + std::string("sh -c ") + shell_quoted(command)).c_str());
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

std::vector<json_lite::Value> reports_in(const std::string& path) {
  std::vector<json_lite::Value> out;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.push_back(json_lite::parse(line));
  return out;
}

// The wrapper running one program, its standard input and output on pipes
// (the program's, since the wrapper hands its own on), its standard error in
// a file.
class Tool {
 public:
  Tool(const std::string& work, std::vector<std::string> args, std::vector<std::string> env = {}) {
    err_path_ = work + "/stderr";
    std::vector<std::string> argv;
    if (*STACKTALLY_TEST_EMULATOR) argv.push_back(STACKTALLY_TEST_EMULATOR);
    argv.push_back(STACKTALLY_RUN_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      syscall(SYS_close_range, 3u, ~0u, 0);
      if (*STACKTALLY_TEST_EMULATOR) setenv("STACKTALLY_RUN_EMULATOR", STACKTALLY_TEST_EMULATOR, 1);
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      for (const std::string& e : env) putenv(strdup(e.c_str()));
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(126);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Tool() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(in_);
    close(out_);
  }

  // The program's next line of output; empty at its end or after the watchdog.
  std::string line() {
    const auto deadline = Clock::now() + kWatchdog;
    while (Clock::now() < deadline) {
      const size_t newline = buffered_.find('\n');
      if (newline != std::string::npos) {
        std::string got = buffered_.substr(0, newline);
        buffered_.erase(0, newline + 1);
        return got;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char chunk[512];
      const ssize_t n = read(out_, chunk, sizeof(chunk));
      if (n <= 0) return {};
      buffered_.append(chunk, static_cast<size_t>(n));
    }
    return {};
  }
  void say(const std::string& text) { ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  pid_t pid() const { return pid_; }

  // The wrapper's exit status (128 + N for signal N); -1 when the watchdog
  // had to kill it.
  int wait() {
    const auto deadline = Clock::now() + kWatchdog;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        ended_ = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ended_ = true;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }
  std::string err() const { return read_file(err_path_); }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool ended_ = false;
  std::string buffered_;
  std::string err_path_;
};

class Work : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/hostile-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    work_ = pattern;
    // The other user must reach what the tool makes inside.
    chmod(work_.c_str(), 0755);
    out_ = work_ + "/out";
    report_ = work_ + "/report.jsonl";
  }
  void TearDown() override { system(("rm -rf " + shell_quoted(work_)).c_str()); }

  std::string work_, out_, report_;
};

// The cases that plant files as another user: only root can be two users.
class AnotherUser : public Work {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "planting files as uid 65534 takes root (setpriv)";
    if (system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv is not installed";
    Work::SetUp();
  }
};


struct Started {
  std::string pid, mirror, dir;
};

Started started(Tool& tool) {
  std::istringstream words(tool.line());
  Started s;
  words >> s.pid >> s.mirror >> s.dir;
  return s;
}

// Where another user plants something at the name of the program's first dump
// directory before it dumps: the probe must take another number and write
// nothing through what was planted.
struct Plant {
  const char* name;
  const char* command;  // run as uid 65534; $D is the planted name, $V a directory of the test's
};

class PlantedDumpDirectory : public AnotherUser, public ::testing::WithParamInterface<Plant> {};

TEST_P(PlantedDumpDirectory, IsPassedOverAndNothingIsWrittenThroughIt) {
  const std::string victim = work_ + "/victim";
  ASSERT_EQ(mkdir(victim.c_str(), 0777), 0);
  chmod(victim.c_str(), 0777);
  Tool tool(work_, {"--json", "-r", report_, "-o", out_, "--", HOSTILE_PROGRAM_PATH, "leak"});
  const Started s = started(tool);
  ASSERT_FALSE(s.pid.empty()) << tool.err();
  const std::string planted = s.dir + "/p" + s.pid + ".0.0.hostile_program";
  ASSERT_EQ(as_nobody("D=" + shell_quoted(planted) + " V=" + shell_quoted(victim) + "; " + GetParam().command), 0);
  tool.say("go\n");
  ASSERT_EQ(tool.wait(), 0) << tool.err();
  // Nothing went through the planted name, and nothing was added to it.
  EXPECT_EQ(system(("test -z \"$(ls -A " + shell_quoted(victim) + ")\"").c_str()), 0);
  struct stat st {};
  ASSERT_EQ(lstat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  if (S_ISDIR(st.st_mode)) {
    EXPECT_EQ(system(("test -z \"$(ls -A " + shell_quoted(planted) + ")\"").c_str()), 0);
  }
  // The dump went to a directory of the probe's own, and the report is its.
  const json_lite::Value report = reports_in(report_).back();
  const json_lite::Value& process = report["processes"][0];
  const std::string own = s.dir + "/p" + s.pid + ".0.1.hostile_program/track_u0_p" + s.pid;
  EXPECT_EQ(process["record_file"].string, own);
  EXPECT_TRUE(exists(own));
  EXPECT_EQ(process["descriptors"].integer(), 1) << read_file(report_);
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedDumpDirectory,
    ::testing::Values(Plant{"LinkToAnotherDirectory", "ln -s \"$V\" \"$D\""},
                      Plant{"DirectoryOfTheirs", "mkdir \"$D\" && chmod 777 \"$D\""},
                      Plant{"LinkToNowhere", "ln -s \"$V/made-through-the-link\" \"$D\""}),
    [](const auto& info) { return std::string(info.param.name); });

// A region of a fake process, as another user may write one: a whole header
// and one descriptor whose stack is a frame of theirs.
std::string planted_region(int pid) {
  auto region = std::make_unique<mirror::Region>();
  memset(static_cast<void*>(region.get()), 0, sizeof(mirror::Region));
  mirror::Header& h = region->header;
  h.magic = mirror::kMagic;
  h.version = mirror::kVersion;
  h.pid = pid;
  h.state.store(mirror::kRunning);
  h.high_fd.store(4);
  const char command[] = "planted-by-another-user";
  memcpy(h.command, command, sizeof(command) - 1);
  h.command_length = sizeof(command) - 1;
  region->descriptors[3].store(mirror::kOpen | 1);
  region->group_of[0].store(1);
  mirror::Group& g = region->groups[0];
  const char text[] = "  0: PLANTED_FRAME+1\n  1: PLANTED_FRAME+2\n";
  memcpy(g.text, text, sizeof(text) - 1);
  g.length = sizeof(text) - 1;
  g.ready.store(1);
  return std::string(reinterpret_cast<const char*>(region.get()), sizeof(mirror::Region));
}

TEST_F(AnotherUser, PlantedRegionNeitherShowsNorHidesAProcess) {
  Tool tool(work_, {"--json", "-r", report_, "-o", out_, "--", HOSTILE_PROGRAM_PATH, "leak"});
  const Started s = started(tool);
  ASSERT_FALSE(s.pid.empty()) << tool.err();
  // Staged where the other user can read it, then copied by them, next to the
  // real region, with a later image number (which a reader takes over an
  // earlier one), and once more for a pid of no one.
  const std::string staged = work_ + "/region";
  {
    std::ofstream(staged, std::ios::binary) << planted_region(std::stoi(s.pid));
  }
  chmod(staged.c_str(), 0644);
  ASSERT_EQ(as_nobody("cp " + shell_quoted(staged) + " " + shell_quoted(s.mirror + "/p" + s.pid + ".99") + " && cp " +
                      shell_quoted(staged) + " " + shell_quoted(s.mirror + "/p" + std::to_string(0x3ffffff0) + ".0")),
            0);
  tool.say("go\n");
  ASSERT_EQ(tool.wait(), 0) << tool.err();
  const std::string text = read_file(report_);
  EXPECT_EQ(text.find("PLANTED_FRAME"), std::string::npos) << text;
  EXPECT_EQ(text.find("planted-by-another-user"), std::string::npos) << text;
  const std::vector<json_lite::Value> reports = reports_in(report_);
  ASSERT_FALSE(reports.empty()) << tool.err();
  const json_lite::Value& process = reports.back()["processes"][0];
  EXPECT_EQ(std::to_string(process["pid"].integer()), s.pid);
  EXPECT_EQ(process["descriptors"].integer(), 1);
  EXPECT_NE(tool.err().find("p" + s.pid + ".99: is owned by uid 65534"), std::string::npos) << tool.err();
}

// Another user takes every plain region name of a pid they know (here, of
// the program, which then execs): the next image still gets its mirror, under
// a name they could not foresee, and follows the image it replaced.
TEST_F(AnotherUser, TakenRegionNamesLeaveNoProcessWithoutItsMirror) {
  if (*STACKTALLY_TEST_EMULATOR) GTEST_SKIP() << "an emulated program cannot exec an ARM program here (no binfmt_misc)";
  Tool tool(work_, {"--json", "-r", report_, "-o", out_, "--signal", "USR1", "--", HOSTILE_PROGRAM_PATH,
                    "exec-leak"});
  const Started s = started(tool);
  ASSERT_FALSE(s.pid.empty()) << tool.err();
  ASSERT_EQ(as_nobody("cd " + shell_quoted(s.mirror) + " && i=1; while [ $i -lt 1000 ]; do : > p" + s.pid +
                      ".$i; i=$((i+1)); done"),
            0);
  tool.say("go\n");
  const Started again = started(tool);
  ASSERT_EQ(again.pid, s.pid) << tool.err();
  // The new image's region: root's, numbered past the plain names.
  std::vector<unsigned> own;
  for (const std::string& name : list_dir(s.mirror)) {
    struct stat st {};
    const std::string prefix = "p" + s.pid + ".";
    if (name.rfind(prefix, 0) == 0 && lstat((s.mirror + "/" + name).c_str(), &st) == 0 && st.st_uid == 0)
      own.push_back(static_cast<unsigned>(std::stoul(name.substr(prefix.size()))));
  }
  std::sort(own.begin(), own.end());
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0], 0u);
  EXPECT_GE(own[1], 1000u);
  // A report made now, from the mirrors alone, has the new image running.
  const size_t before = reports_in(report_).size();
  kill(tool.pid(), SIGUSR1);
  const auto deadline = Clock::now() + kWatchdog;
  while (reports_in(report_).size() <= before && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::vector<json_lite::Value> live = reports_in(report_);
  ASSERT_GT(live.size(), before);
  bool running = false;
  for (const json_lite::Value& p : live.back()["processes"].array)
    running = running || (std::to_string(p["pid"].integer()) == s.pid && p["from_mirror"].boolean &&
                          p["command"].string.find("leak") != std::string::npos &&
                          p["command"].string.find("exec-leak") == std::string::npos);
  EXPECT_TRUE(running) << read_file(report_);
  tool.say("go\n");
  ASSERT_EQ(tool.wait(), 0) << tool.err();
  const json_lite::Value last = reports_in(report_).back();
  bool found = false;
  for (const json_lite::Value& p : last["processes"].array) {
    if (std::to_string(p["pid"].integer()) != s.pid || p["descriptors"].integer() != 1) continue;
    found = true;
    EXPECT_EQ(p["record_file"].string,
              out_ + "/p" + s.pid + "." + std::to_string(own[1]) + ".0.hostile_program/track_u0_p" + s.pid);
  }
  EXPECT_TRUE(found) << read_file(report_);
  EXPECT_EQ(tool.err().find("no name was free"), std::string::npos) << tool.err();
}

TEST_F(AnotherUser, DatagramFromOutsideTheTreeStaysOutOfTheLog) {
  Tool tool(work_, {"--json", "-r", report_, "-o", out_, "--", HOSTILE_PROGRAM_PATH, "leak"});
  const Started s = started(tool);
  ASSERT_FALSE(s.pid.empty()) << tool.err();
  const std::string socket_path = s.mirror + "/logdw";
  // A whole record: log id, tid, seconds, nanoseconds, priority, tag, message.
  const std::string send =
      "python3 -c \"import socket,sys; s=socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); "
      "s.sendto(bytes(11)+bytes([6])+b'stacktally\\0PLANTED_RECORD\\0', sys.argv[1])\" " +
      shell_quoted(socket_path);
  ASSERT_EQ(as_nobody(send), 0) << "the socket must stay reachable for workers of other uids";
  tool.say("go\n");
  ASSERT_EQ(tool.wait(), 0) << tool.err();
  const std::string log = read_file(out_ + "/stacktally.log");
  EXPECT_EQ(log.find("PLANTED_RECORD"), std::string::npos) << log;
  // The tree's own records are there.
  EXPECT_NE(log.find("find most common stack"), std::string::npos) << log;
  EXPECT_NE(tool.err().find("1 log record from outside the program's tree left out of the log"),
            std::string::npos)
      << tool.err();
}

// The probe alone (no tool, no mirror) dumps into the directory it was given,
// by a name another user can foresee: what they planted there is neither
// followed, nor emptied, nor written.
class PlantedRecordFile : public AnotherUser, public ::testing::WithParamInterface<Plant> {};

// The probe alone, dumping into dir: plant(pid) runs once the program has
// said its pid, then the program leaks a descriptor and exits. Its exit status.
template <typename Plant>
int run_probe_alone(const std::string& dir, Plant plant, const std::string& mirror = "") {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::vector<std::string> argv;
    const std::string preload = "LD_PRELOAD=" + std::string(PROBE_PRELOAD);
    const std::string at = "STACKTALLY_PROBE_DIR=" + dir;
    if (*STACKTALLY_TEST_EMULATOR) {
      argv = {STACKTALLY_TEST_EMULATOR, "-E", preload, "-E", at};
    } else {
      putenv(strdup(preload.c_str()));
      putenv(strdup(at.c_str()));
    }
    const std::string mirror_at = "STACKTALLY_PROBE_MIRROR=" + mirror;
    if (mirror.empty()) {
      unsetenv("STACKTALLY_PROBE_MIRROR");
    } else if (*STACKTALLY_TEST_EMULATOR) {
      argv.insert(argv.end(), {"-E", mirror_at});
    } else {
      putenv(strdup(mirror_at.c_str()));
    }
    argv.insert(argv.end(), {HOSTILE_PROGRAM_PATH, "leak"});
    std::vector<char*> a;
    for (auto& w : argv) a.push_back(w.data());
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(126);
  }
  close(in[0]);
  close(out[1]);
  char line[256] = {};
  for (size_t got = 0; got < sizeof(line) - 1 && read(out[0], line + got, 1) == 1 && line[got] != '\n';) ++got;
  plant(std::to_string(atoi(line)));
  const bool said = write(in[1], "go\n", 3) == 3;
  int status = 0;
  const bool waited = waitpid(pid, &status, 0) == pid;
  close(in[1]);
  close(out[0]);
  return said && waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_P(PlantedRecordFile, IsLeftAsItWas) {
  const std::string shared = work_ + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  chmod(shared.c_str(), 01777);
  const std::string victim = shared + "/victim";
  ASSERT_EQ(as_nobody("echo theirs > " + shell_quoted(victim)), 0);
  std::string planted;
  const int status = run_probe_alone(shared, [&](const std::string& program_pid) {
    planted = shared + "/track_u0_p" + program_pid;
    ASSERT_EQ(as_nobody("D=" + shell_quoted(planted) + " V=" + shell_quoted(victim) + "; " + GetParam().command), 0);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(victim), "theirs\n");
  struct stat st {};
  ASSERT_EQ(lstat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  if (S_ISREG(st.st_mode)) {
    EXPECT_EQ(read_file(planted), "theirs\n");
  }
}

// A sticky directory that everyone writes into, holding two links to the
// victim directory: shared/theirs made by uid 65534, shared/roots by root.
struct LinksToVictim {
  std::string shared, victim;
};
LinksToVictim plant_links_to_victim(const std::string& work) {
  LinksToVictim l{work + "/shared", work + "/victim"};
  for (const std::string& d : {l.shared, l.victim}) {
    EXPECT_EQ(mkdir(d.c_str(), 0755), 0);
    chmod(d.c_str(), 01777);
  }
  EXPECT_EQ(as_nobody("ln -s " + shell_quoted(l.victim) + " " + shell_quoted(l.shared + "/theirs")), 0);
  EXPECT_EQ(symlink(l.victim.c_str(), (l.shared + "/roots").c_str()), 0);
  return l;
}

// A link of another user's on the way to the record directory: the probe
// neither makes the missing last level through it nor writes there. A link
// of root's own (as /var/run is one) is followed as before.
TEST_F(AnotherUser, LinkOnTheWayToTheRecordDirectoryIsNotFollowed) {
  const auto [shared, victim] = plant_links_to_victim(work_);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(run_probe_alone(shared + "/theirs/records", [](const std::string&) {}), 0);
  EXPECT_FALSE(exists(victim + "/records"));
  std::string pid;
  EXPECT_EQ(run_probe_alone(shared + "/roots/records", [&](const std::string& p) { pid = p; }), 0);
  EXPECT_TRUE(exists(victim + "/records/track_u0_p" + pid));
}

// The same for the mirror directory: a region is never made through another
// user's link, and the process then runs without its mirror.
TEST_F(AnotherUser, LinkOnTheWayToTheMirrorIsNotFollowed) {
  const auto [shared, victim] = plant_links_to_victim(work_);
  ASSERT_FALSE(HasFailure());
  std::string pid;
  const auto note_pid = [&](const std::string& p) { pid = p; };
  EXPECT_EQ(run_probe_alone(work_ + "/records", note_pid, shared + "/theirs"), 0);
  EXPECT_FALSE(exists(victim + "/p" + pid + ".0"));
  EXPECT_EQ(run_probe_alone(work_ + "/records", note_pid, shared + "/roots"), 0);
  EXPECT_TRUE(exists(victim + "/p" + pid + ".0"));
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedRecordFile,
    ::testing::Values(Plant{"LinkToTheirFile", "ln -s \"$V\" \"$D\""},
                      Plant{"HardLinkToTheirFile", "ln \"$V\" \"$D\""},
                      Plant{"FileOfTheirs", "echo theirs > \"$D\""}),
    [](const auto& info) { return std::string(info.param.name); });

// The tool's rule for its own tree's files: workers that dropped to another
// uid are still reported from the record files that uid wrote, though their
// master reaps each the moment it ends, before the tool can see it; their
// log records are the tree's too. Many rounds: the reaping races the tool.
// Quiet: no log record of a worker reaches the tool, so only the region's
// word can vouch for the uid of its record file.
class DroppingWorkers : public AnotherUser, public ::testing::WithParamInterface<bool> {};

TEST_P(DroppingWorkers, ReapedAtOnceAreStillReported) {
  constexpr int kRounds = 8, kWorkers = 16;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string out = out_ + std::to_string(round), report = report_ + std::to_string(round);
    std::vector<std::string> args = {"--json", "-r", report, "-o", out, "--", HOSTILE_PROGRAM_PATH, "worker",
                                     std::to_string(kWorkers)};
    if (GetParam()) args.push_back("quiet");
    Tool tool(work_, args);
    std::vector<std::string> workers;
    for (int i = 0; i < kWorkers; ++i) workers.push_back(tool.line());
    ASSERT_EQ(tool.wait(), 0) << tool.err();
    const std::vector<json_lite::Value> reports = reports_in(report);
    ASSERT_FALSE(reports.empty()) << tool.err();
    for (const std::string& worker : workers) {
      ASSERT_FALSE(worker.empty()) << tool.err();
      bool found = false;
      for (const json_lite::Value& p : reports.back()["processes"].array) {
        if (std::to_string(p["pid"].integer()) != worker) continue;
        found = true;
        EXPECT_EQ(p["record_file"].string, out + "/p" + worker + ".0.0.hostile_program/track_u65534_p" + worker);
        EXPECT_EQ(p["descriptors"].integer(), 2);
      }
      EXPECT_TRUE(found) << "worker " << worker << "\n" << read_file(report);
    }
    EXPECT_EQ(tool.err().find("not read"), std::string::npos) << tool.err();
    EXPECT_EQ(tool.err().find("outside the program's tree"), std::string::npos) << tool.err();
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Logging, DroppingWorkers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Quiet" : "LoggingToTheTool"; });

// Once the wrapper has returned, the keeper listens for the processes it left
// running: a datagram of another user's is left out of the log and named
// there, and the tree's own late records still land.
TEST_F(AnotherUser, KeeperTakesDatagramsOnlyFromTheTree) {
  if (*STACKTALLY_TEST_EMULATOR) GTEST_SKIP() << "the program is the host's shell, which the probe here is not for";
  const std::string where = work_ + "/mirror", go = work_ + "/go";
  const std::string script = "echo \"$STACKTALLY_PROBE_MIRROR\" > " + shell_quoted(where) +
                             "; (while [ ! -e " + shell_quoted(go) +
                             " ]; do sleep 0.05; done; sh -c 'exec 6</etc/hostname; true') &";
  Tool tool(work_, {"-o", out_, "--", "/bin/sh", "-c", script});
  ASSERT_EQ(tool.wait(), 0) << tool.err();
  std::string mirror = read_file(where);
  while (!mirror.empty() && mirror.back() == '\n') mirror.pop_back();
  ASSERT_FALSE(mirror.empty());
  ASSERT_TRUE(exists(mirror)) << "no keeper kept the mirror directory";
  const std::string send =
      "python3 -c \"import socket,sys; s=socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); "
      "s.sendto(bytes(11)+bytes([6])+b'stacktally\\0PLANTED_RECORD\\0', sys.argv[1])\" " +
      shell_quoted(mirror + "/logdw");
  ASSERT_EQ(as_nobody(send), 0) << "the keeper's socket must stay reachable for workers of other uids";
  { std::ofstream(go) << "go\n"; }
  // The keeper removes the mirror directory once nothing of it runs, and
  // then has written all it will.
  const auto deadline = Clock::now() + kWatchdog;
  while (exists(mirror) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(exists(mirror)) << "the keeper stayed";
  const std::string log = read_file(out_ + "/stacktally.log");
  EXPECT_EQ(log.find("PLANTED_RECORD"), std::string::npos) << log;
  EXPECT_NE(log.find("stacktally-keep: 1 log record from outside the program's tree left out of the log "
                     "(the first from pid "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(", uid 65534)"), std::string::npos) << log;
  // The late process (it alone holds /etc/hostname as descriptor 6) sent its
  // exit dump's records through the keeper.
  std::string late;
  for (const std::string& dump : list_dir(out_))
    for (const std::string& file : list_dir(out_ + "/" + dump))
      if (file.rfind("track_u0_p", 0) == 0 &&
          read_file(out_ + "/" + dump + "/" + file).find("== fd 0 6 /etc/hostname\n") != std::string::npos)
        late = file.substr(10);
  ASSERT_FALSE(late.empty());
  bool late_logged = false;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string day, time, pid;
    words >> day >> time >> pid;
    late_logged = late_logged || pid == late;
  }
  EXPECT_TRUE(late_logged) << "pid " << late << "\n" << log;
}

TEST_F(AnotherUser, WhatTheyPlantInTheMirrorDirectoryGoesWithItAndNothingThroughIt) {
  const std::string victim = work_ + "/victim";
  { std::ofstream(victim) << "keep me\n"; }
  Tool tool(work_, {"-o", out_, "--", HOSTILE_PROGRAM_PATH, "leak"});
  const Started s = started(tool);
  ASSERT_FALSE(s.pid.empty()) << tool.err();
  ASSERT_EQ(as_nobody("cd " + shell_quoted(s.mirror) + " && mkdir sub && echo x > sub/file && ln -s " +
                      shell_quoted(work_) + " sub/link && ln -s " + shell_quoted(victim) + " p1.0"),
            0);
  tool.say("go\n");
  ASSERT_EQ(tool.wait(), 0) << tool.err();
  EXPECT_FALSE(exists(s.mirror));
  EXPECT_EQ(read_file(victim), "keep me\n");
  EXPECT_TRUE(exists(victim));
}

TEST_F(AnotherUser, TheirOutputDirectoryOrLinkIsRefusedBeforeTheProgramRuns) {
  const std::string shared = work_ + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  chmod(shared.c_str(), 01777);
  ASSERT_EQ(as_nobody("mkdir " + shell_quoted(shared + "/theirs") + " && ln -s /tmp " + shell_quoted(shared + "/link")), 0);
  const std::string ran = work_ + "/ran";
  for (const std::string& dir : {shared + "/theirs", shared + "/link/out"}) {
    Tool tool(work_, {"-o", dir, "--", "touch", ran});
    EXPECT_EQ(tool.wait(), 125) << dir;
    EXPECT_NE(tool.err().find("uid 65534"), std::string::npos) << tool.err();
    EXPECT_FALSE(exists(ran));
  }
}

// The program cuts its region to a page and regrows it a thousand times
// while reports are made every second, then leaves it cut inside the header,
// then scribbles over it; a report is asked for in each state.
TEST_F(Work, RegionCutAndScribbledByItsProgramNeverCrashesTheTool) {
  Tool tool(work_, {"--json", "-r", report_, "-o", out_, "--every", "1", "--signal", "USR1", "--",
                    HOSTILE_PROGRAM_PATH, "abuse", "1000"});
  // A report asked for now, and every report since `from`: one made while
  // the program waits in its present state is among them.
  const auto report_now = [&](size_t* from) {
    *from = reports_in(report_).size();
    kill(tool.pid(), SIGUSR1);
    const auto deadline = Clock::now() + kWatchdog;
    while (reports_in(report_).size() <= *from && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  ASSERT_EQ(tool.line(), "ready") << tool.err();
  const auto began = Clock::now();
  tool.say("\n");
  ASSERT_EQ(tool.line(), "cut") << tool.err();
  const auto rounds_took = Clock::now() - began;
  size_t cut_from = 0, scribbled_from = 0;
  report_now(&cut_from);
  const size_t cut_to = reports_in(report_).size();
  tool.say("\n");
  ASSERT_EQ(tool.line(), "scribbled") << tool.err();
  report_now(&scribbled_from);
  const size_t scribbled_to = reports_in(report_).size();
  tool.say("\n");
  ASSERT_EQ(tool.wait(), 0) << tool.err();
  const std::vector<json_lite::Value> all = reports_in(report_);
  ASSERT_GT(all.size(), scribbled_to);
  auto damage_of = [&](size_t from, size_t to) {
    std::string text;
    for (size_t n = from; n < to; ++n)
      for (const json_lite::Value& p : all[n]["processes"].array)
        if (p.object.count("damage") != 0)
          for (const json_lite::Value& d : p["damage"].array) text += d.string + "\n";
    return text;
  };
  const std::string cut = damage_of(cut_from, cut_to);
  EXPECT_NE(cut.find("the region ends before the end of its header (byte 100)"), std::string::npos) << cut;
  const std::string scribbled = damage_of(scribbled_from, scribbled_to);
  EXPECT_NE(scribbled.find("its highest descriptor is 4294967280"), std::string::npos) << scribbled;
  EXPECT_NE(scribbled.find("1 descriptor slots name an entry past the stack index"), std::string::npos) << scribbled;
  // The rounds ran under the every-second reports: some of them while cut.
  if (rounds_took > std::chrono::seconds(1)) {
    size_t live = 0;
    for (const json_lite::Value& r : all) live += r["when"].string == "every" ? 1 : 0;
    EXPECT_GE(live, 1u);
  }
  // The exit dump is sound again: the final report is its record file's.
  const json_lite::Value& last = all.back()["processes"][0];
  EXPECT_TRUE(last["record_file"].kind == json_lite::Value::kString) << read_file(report_);
}

struct Janitor {
  pid_t pid = -1, ppid = -1, sid = -1;
  std::map<int, std::string> fds;  // what each open number names
};

// The janitor's process of the run whose mirror directory is given.
Janitor janitor_of(const std::string& mirror) {
  Janitor found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string at = "/proc/" + std::to_string(pid);
    char exe[4096];
    const ssize_t n = readlink((at + "/exe").c_str(), exe, sizeof(exe) - 1);
    if (n <= 0 || std::string(exe, static_cast<size_t>(n)) != STACKTALLY_JANITOR_PATH) continue;
    if (read_file(at + "/cmdline").find(mirror + '\0') == std::string::npos) continue;
    const std::string line = read_file(at + "/stat");
    std::istringstream stat(line.substr(line.rfind(')') + 2));
    std::string state;
    pid_t group = -1;
    stat >> state >> found.ppid >> group >> found.sid;
    found.pid = pid;
    if (DIR* fds = opendir((at + "/fd").c_str())) {
      while (const dirent* fd = readdir(fds)) {
        char target[4096];
        const ssize_t m = readlinkat(dirfd(fds), fd->d_name, target, sizeof(target) - 1);
        if (fd->d_name[0] != '.' && m > 0) found.fds[atoi(fd->d_name)].assign(target, static_cast<size_t>(m));
      }
      closedir(fds);
    }
    break;
  }
  closedir(proc);
  return found;
}

// Whatever ends the wrapper, nothing of its run stays in /dev/shm or /tmp,
// and the program that outlives it makes nothing there anew.
TEST_F(Work, SigkilledWrapperLeavesNothingBehind) {
  Tool tool(work_, {"--", HOSTILE_PROGRAM_PATH, "outlive"}, {"TMPDIR=" + work_});
  const Started s = started(tool);
  ASSERT_FALSE(s.pid.empty()) << tool.err();
  // The default output directory, in $TMPDIR; the mirror in /dev/shm.
  EXPECT_EQ(s.dir.rfind(work_ + "/stacktally-run.", 0), 0u) << s.dir;
  ASSERT_TRUE(exists(s.mirror));
  // The janitor is its own program, out of the wrapper's tree and session,
  // holding nothing of the wrapper's but its pipe and the two directories
  // (the emulator's own descriptors would stand among an emulated one's).
  if (!*STACKTALLY_TEST_EMULATOR) {
    Janitor janitor = janitor_of(s.mirror);
    ASSERT_GT(janitor.pid, 0) << "no janitor names " << s.mirror;
    EXPECT_NE(janitor.ppid, tool.pid());
    EXPECT_EQ(janitor.sid, janitor.pid);
    const std::map<int, std::string> expected = {{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"},
                                                 {3, "pipe:"},     {4, s.mirror},    {5, s.dir}};
    ASSERT_EQ(janitor.fds.size(), expected.size());
    for (const auto& [fd, what] : expected)
      EXPECT_EQ(janitor.fds[fd].rfind(what, 0), 0u) << fd << ": " << janitor.fds[fd];
  }
  kill(tool.pid(), SIGKILL);
  EXPECT_EQ(tool.wait(), 128 + SIGKILL);
  // The orphan goes on once both have gone, makes descriptors, has a child
  // that dumps, and ends by itself.
  EXPECT_EQ(tool.line(), "done") << "the directories stayed: " << s.mirror << " " << s.dir;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(exists(s.mirror));
  EXPECT_FALSE(exists(s.dir));
}

// The processes that hold a descriptor of dir: the wrapper and its janitor.
std::vector<pid_t> holders_of(const std::string& dir) {
  std::vector<pid_t> pids;
  for (const std::string& pid : list_dir("/proc")) {
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fds = "/proc/" + pid + "/fd";
    for (const std::string& fd : list_dir(fds)) {
      char target[4096];
      const ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof(target));
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == dir) {
        pids.push_back(std::stoi(pid));
        break;
      }
    }
  }
  return pids;
}

// A wrapper SIGKILLed together with its janitor leaves its default output
// directory unfinished: the next run removes it, and neither a finished run's
// nor one that a live wrapper holds.
TEST_F(Work, NextRunRemovesTheOutputDirectoryOfAWrapperKilledWithItsJanitor) {
  const std::vector<std::string> env = {"TMPDIR=" + work_};
  std::string finished;
  {
    Tool tool(work_, {"--", HOSTILE_PROGRAM_PATH, "leak"}, env);
    finished = started(tool).dir;
    tool.say("go\n");
    ASSERT_EQ(tool.wait(), 0) << tool.err();
  }
  ASSERT_TRUE(exists(finished));
  Tool killed(work_, {"--", HOSTILE_PROGRAM_PATH, "leak"}, env);
  const Started s = started(killed);
  ASSERT_FALSE(s.pid.empty()) << killed.err();
  const std::vector<pid_t> both = holders_of(s.dir);
  ASSERT_EQ(both.size(), 2u) << "the wrapper and its janitor";
  // The janitor first: it must not clean up after the wrapper.
  for (pid_t pid : both)
    if (pid != killed.pid()) kill(pid, SIGKILL);
  kill(killed.pid(), SIGKILL);
  EXPECT_EQ(killed.wait(), 128 + SIGKILL);
  for (pid_t pid : both) {
    const auto deadline = Clock::now() + kWatchdog;
    while (kill(pid, 0) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(exists(s.dir)) << "the janitor removed it after all";
  // One that a live wrapper holds (here, this test), as unfinished as it.
  const std::string held = work_ + "/stacktally-run.live01";
  ASSERT_EQ(mkdir(held.c_str(), 0700), 0);
  const int lock = open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  { std::ofstream(held + "/.stacktally-run.unfinished"); }

  Tool next(work_, {"--", HOSTILE_PROGRAM_PATH, "leak"}, env);
  const Started n = started(next);
  next.say("go\n");
  ASSERT_EQ(next.wait(), 0) << next.err();
  EXPECT_FALSE(exists(s.dir)) << s.dir;
  EXPECT_FALSE(exists(s.mirror)) << s.mirror;
  EXPECT_TRUE(exists(finished + "/stacktally.log")) << finished;
  EXPECT_TRUE(exists(n.dir + "/stacktally.log")) << n.dir;
  EXPECT_FALSE(exists(n.dir + "/.stacktally-run.unfinished"));
  EXPECT_TRUE(exists(held + "/.stacktally-run.unfinished"));
  close(lock);
}

// A wrapper killed together with its janitor leaves its mirror directory: the
// next run removes it once no wrapper holds its lock, and only then.
TEST_F(Work, NextRunRemovesTheMirrorDirectoriesThatNoWrapperHolds) {
  struct Left {
    std::string name;
    bool locked;
    bool stays;
  } left[] = {
      {"stacktally-run.held.hostA1", false, false},  // its wrapper is gone
      {"stacktally-run.held.hostB1", true, true},    // its wrapper runs (here, this test)
      {"stacktally-run.hostC1", false, true},        // of a version that holds no lock
  };
  std::vector<int> locks;
  for (const Left& l : left) {
    const std::string dir = "/dev/shm/" + l.name;
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    std::ofstream(dir + "/p1.0") << "region\n";
    if (l.locked) {
      locks.push_back(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(flock(locks.back(), LOCK_EX | LOCK_NB), 0);
    }
  }
  Tool tool(work_, {"-o", out_, "--", HOSTILE_PROGRAM_PATH, "leak"});
  const Started s = started(tool);
  // This run's own is held all along.
  EXPECT_EQ(s.mirror.rfind("/dev/shm/stacktally-run.held.", 0), 0u) << s.mirror;
  tool.say("go\n");
  EXPECT_EQ(tool.wait(), 0) << tool.err();
  for (const Left& l : left) {
    const std::string dir = "/dev/shm/" + l.name;
    EXPECT_EQ(exists(dir), l.stays) << dir;
    system(("rm -rf " + shell_quoted(dir)).c_str());
  }
  for (int fd : locks) close(fd);
}

}  // namespace
