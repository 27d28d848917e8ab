// JavaScript frames end to end: the real wrapper runs real node programs
// (tests/probe/node/) and the report names their functions, files and lines.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json_lite.h"
#include "temp_dir.h"
#include "file_text.h"

namespace {

using json_lite::Value;

const std::string kScripts = NODE_SCRIPTS_DIR;

std::string perf_map_of(long pid) { return "/tmp/perf-" + std::to_string(pid) + ".map"; }

// The line of the first line of file that holds text, from 1; 0 when none.
int line_of(const std::string& file, const std::string& text) {
  std::istringstream lines(read_file(file));
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number)
    if (line.find(text) != std::string::npos) return number;
  return 0;
}

struct Ran {
  int status = -1;  // exit status, 128 + signal, or -1 when it hung
  std::string out, err;
};

// Runs argv with standard output and error in files of dir, NODE_OPTIONS set
// to node_options (or unset when null), killed after a minute.
Ran run(const std::vector<std::string>& argv, const std::string& dir, const char* node_options) {
  const std::string out = dir + "/stdout", err = dir + "/stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0) _exit(120);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    syscall(SYS_close_range, 3u, ~0u, 0);
    // A sanitized probe brings its runtime into node, whose own leaks at exit
    // are not this test's.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    if (node_options != nullptr) {
      setenv("NODE_OPTIONS", node_options, 1);
    } else {
      unsetenv("NODE_OPTIONS");
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  Ran ran;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ran.out = read_file(out);
  ran.err = read_file(err);
  return ran;
}

class NodeFrames : public testing::Test {
 protected:
  void SetUp() override {
    if (*STACKTALLY_TEST_EMULATOR)
      GTEST_SKIP() << "node is a program of the host, and the probe is the emulated target's";
    ASSERT_TRUE(work_.ok());
  }

  // Seen: under ThreadSanitizer every stack ends at the first JavaScript frame.
  static bool walks_through_jit_code() { return std::string(STACKTALLY_TEST_SANITIZER) != "thread"; }
  static constexpr const char* kNoWalk =
      "the walker of this build (the compiler runtime's) stops at code without unwind tables: "
      "JavaScript frames are never reached";

  // The wrapper on node and a script of tests/probe/node, its report in
  // work/report (JSON with json), the program's streams beside.
  Ran wrapped(const std::vector<std::string>& options, const std::vector<std::string>& script,
              bool json, const char* node_options = nullptr, const std::string& name = "run") {
    const std::string dir = work_.path(name);
    mkdir(dir.c_str(), 0755);
    std::vector<std::string> argv = {STACKTALLY_RUN_PATH, "-o", dir + "/out", "-r", dir + "/report"};
    if (json) argv.push_back("--json");
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--", NODE_PATH});
    for (const std::string& word : script) argv.push_back(word);
    return run(argv, dir, node_options);
  }
  Ran bare(const std::vector<std::string>& script, const std::string& name = "bare") {
    const std::string dir = work_.path(name);
    mkdir(dir.c_str(), 0755);
    std::vector<std::string> argv = {NODE_PATH};
    for (const std::string& word : script) argv.push_back(word);
    return run(argv, dir, nullptr);
  }
  std::string report(const std::string& name = "run") { return read_file(work_.path(name) + "/report"); }
  std::string scratch(const std::string& name) {
    const std::string dir = work_.path(name);
    mkdir(dir.c_str(), 0755);
    return dir;
  }

  TempDir work_{"script-frames-test"};
};

const Value& final_report(const std::string& jsonl) {
  static Value parsed;
  std::istringstream lines(jsonl);
  std::string line, last;
  while (std::getline(lines, line))
    if (!line.empty()) last = line;
  parsed = json_lite::parse(last);
  return parsed;
}

// The JavaScript frames of a stack, as "function file:line", innermost first.
std::vector<std::string> script_frames(const Value& stack) {
  std::vector<std::string> out;
  for (const Value& frame : stack["frames"].array) {
    if (frame.object.count("jit") == 0) continue;
    EXPECT_EQ(frame["language"].string, "JavaScript") << frame["jit"].string;
    EXPECT_EQ(frame["name"].string, frame["source"][0]["function"].string);
    out.push_back(frame["name"].string + " " + frame["source"][0]["file"].string + ":" +
                  std::to_string(frame["source"][0]["line"].integer()));
  }
  return out;
}

// The stack of a process that holds count descriptors and passes through the
// JavaScript frames want, in that order, innermost first; null when none.
const Value* stack_through(const Value& process, int count, const std::vector<std::string>& want) {
  for (const Value& stack : process["stacks"].array) {
    if (stack["count"].integer() != count) continue;
    const std::vector<std::string> frames = script_frames(stack);
    size_t next = 0;
    for (const std::string& frame : frames)
      if (next < want.size() && frame == want[next]) ++next;
    if (next == want.size()) return &stack;
  }
  return nullptr;
}

bool is_native(const Value& frame) { return frame.object.count("jit") == 0; }

void validate(const std::string& report_file) {
  const std::string command = std::string(PYTHON3_PATH) + " " + VALIDATE_REPORT_PATH + " " +
                              REPORT_SCHEMA_PATH + " " + report_file + " > " + report_file + ".valid 2>&1";
  EXPECT_EQ(system(command.c_str()), 0) << read_file(report_file + ".valid");
}

TEST_F(NodeFrames, AMethodLeakingFilesAndItsCallerAreNamedWithTheirLines) {
  if (!walks_through_jit_code()) GTEST_SKIP() << kNoWalk;
  const std::string script = kScripts + "/leak_files.js";
  const std::string method = "openConfig " + script + ":" + std::to_string(line_of(script, "  openConfig(name) {"));
  const std::string caller = "loadAll " + script + ":" + std::to_string(line_of(script, "function loadAll("));

  const Ran plain = bare({script, scratch("bare-files")});
  ASSERT_EQ(plain.status, 3) << plain.err;

  // Text: output and status as bare, each JavaScript frame tagged.
  const Ran text = wrapped({}, {script, scratch("text-files")}, false, nullptr, "text");
  EXPECT_EQ(text.status, plain.status);
  EXPECT_EQ(text.out, plain.out);
  EXPECT_EQ(text.err, plain.err);
  const std::string shown = report("text");
  const size_t group = shown.find("3 descriptors, made by:");
  ASSERT_NE(group, std::string::npos) << shown;
  const std::string block = shown.substr(group, shown.find("  #", group) - group);
  const size_t at_method = block.find(": [JS] " + method + "\n");
  const size_t at_caller = block.find(": [JS] " + caller + "\n");
  ASSERT_NE(at_method, std::string::npos) << block;
  ASSERT_NE(at_caller, std::string::npos) << block;
  EXPECT_LT(at_method, at_caller);
  // Native neighbours on both sides: the C library's call below, node's start above.
  EXPECT_LT(block.find("uv_fs_open"), at_method) << block;
  EXPECT_NE(block.find("node::Start", at_caller), std::string::npos) << block;
  const size_t pid_at = shown.find("process ");
  ASSERT_NE(pid_at, std::string::npos);
  EXPECT_FALSE(exists(perf_map_of(atol(shown.c_str() + pid_at + 8))));
  // The map's own descriptor is the run's, not the program's.
  EXPECT_EQ(shown.find("/tmp/perf-"), std::string::npos) << shown;

  // JSON: the same frames, each with its language and its entry; folded
  // stacks mark them as JIT code, outermost first.
  const std::string folded = work_.path("files.folded");
  const Ran json = wrapped({"--folded", folded}, {script, scratch("json-files")}, true, nullptr, "json");
  EXPECT_NE(read_file(folded).find(";" + caller + "_[j];" + method + "_[j];openSync node:fs:"), std::string::npos)
      << read_file(folded);
  EXPECT_EQ(json.status, 3) << json.err;
  const Value& doc = final_report(report("json"));
  const Value& process = doc["processes"][0];
  const Value* stack = stack_through(process, 3, {method, caller});
  ASSERT_NE(stack, nullptr) << report("json");
  EXPECT_TRUE(is_native((*stack)["frames"][0]));
  EXPECT_TRUE(is_native((*stack)["frames"].array.back()));
  EXPECT_EQ(report("json").find("\"what\":\"/tmp/perf-"), std::string::npos);
  EXPECT_FALSE(exists(perf_map_of(process["pid"].integer())));
  validate(work_.path("json") + "/report");
}

// A suppression names the script's function and file; the frames are named
// before the entries are matched.
TEST_F(NodeFrames, ASuppressionNamesAScriptFunctionOrFile) {
  if (!walks_through_jit_code()) GTEST_SKIP() << kNoWalk;
  const std::string script = kScripts + "/leak_files.js";
  const std::string entries = work_.path("node.supp");
  std::ofstream(entries) << "{\n  by-file\n  ...\n  src:*/leak_files.js:*\n  fun:loadAll\n}\n"
                            "leak:no-such-function\n";
  // The built-in entries (libuv's loop) would be counted beside this one.
  const Ran json = wrapped({"--no-default-suppressions", "--suppressions", entries},
                           {script, scratch("suppressed-files")}, true);
  EXPECT_EQ(json.status, 3) << json.err;
  const Value& process = final_report(report())["processes"][0];
  ASSERT_EQ(process["suppressed"].size(), 1u) << report();
  EXPECT_EQ(process["suppressed"][0]["name"].string, "by-file");
  EXPECT_EQ(process["suppressed"][0]["descriptors"].integer(), 3);
  for (const Value& stack : process["stacks"].array)
    for (const std::string& frame : script_frames(stack)) EXPECT_EQ(frame.find("loadAll"), std::string::npos);
}

// Killed, it leaves no dump: its stacks come from its mirror, which keeps the
// addresses of JavaScript frames as the record file does.
TEST_F(NodeFrames, AKilledProcesssFramesAreNamedFromItsMirror) {
  if (!walks_through_jit_code()) GTEST_SKIP() << kNoWalk;
  const std::string script = kScripts + "/leak_files.js";
  const std::string method = "openConfig " + script + ":" + std::to_string(line_of(script, "  openConfig(name) {"));
  const std::string caller = "loadAll " + script + ":" + std::to_string(line_of(script, "function loadAll("));
  const Ran json = wrapped({}, {script, scratch("killed-files"), "kill"}, true);
  EXPECT_EQ(json.status, 128 + SIGKILL) << json.err;
  const Value& process = final_report(report())["processes"][0];
  EXPECT_TRUE(process["from_mirror"].boolean) << report();
  EXPECT_NE(stack_through(process, 3, {method, caller}), nullptr) << report();
  EXPECT_FALSE(exists(perf_map_of(process["pid"].integer())));
}

TEST_F(NodeFrames, SocketsOfAFunctionAndItsCallerAreNamedWithTheirLines) {
  if (!walks_through_jit_code()) GTEST_SKIP() << kNoWalk;
  const std::string script = kScripts + "/leak_sockets.js";
  const std::string maker =
      "openConnection " + script + ":" + std::to_string(line_of(script, "function openConnection("));
  const std::string caller = "dialAll " + script + ":" + std::to_string(line_of(script, "function dialAll("));

  const Ran plain = bare({script, scratch("bare-sockets")});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const Ran json = wrapped({}, {script, scratch("json-sockets")}, true);
  EXPECT_EQ(json.status, plain.status);
  EXPECT_EQ(json.out, plain.out);
  EXPECT_EQ(json.err, plain.err);
  const Value& process = final_report(report())["processes"][0];
  const Value* stack = stack_through(process, 3, {maker, caller});
  ASSERT_NE(stack, nullptr) << report();
  for (const Value& fd : (*stack)["described"].array)
    EXPECT_EQ(fd["what"].string.rfind("AF_UNIX stream socket", 0), 0u) << fd["what"].string;
  EXPECT_EQ((*stack)["described"].size(), 3u);
  EXPECT_FALSE(exists(perf_map_of(process["pid"].integer())));
  // process.exit leaves the map open (a normal end closes it first): its
  // descriptor is the run's, not counted.
  bool map_is_own = false;
  for (const Value& own : process["own"].array)
    map_is_own = map_is_own || own["whose"].string.find("perf map") != std::string::npos;
  EXPECT_TRUE(map_is_own) << report();
  EXPECT_EQ(report().find("\"what\":\"/tmp/perf-"), std::string::npos) << report();
}

TEST_F(NodeFrames, EveryNodeOfTheTreeIsNamedAndLosesItsMap) {
  if (!walks_through_jit_code()) GTEST_SKIP() << kNoWalk;
  const std::string script = kScripts + "/leak_files.js";
  const std::string method = "openConfig " + script + ":" + std::to_string(line_of(script, "  openConfig(name) {"));
  const Ran json = wrapped({}, {kScripts + "/spawn_child.js", script, scratch("child-files")}, true);
  EXPECT_EQ(json.status, 3) << json.err;
  const Value& doc = final_report(report());
  // The spawned child has a section per image: the forked copy of node, which
  // says what replaced it, then the node it exec'd.
  ASSERT_EQ(doc["processes"].size(), 3u) << report();
  EXPECT_NE(doc["processes"][1]["note"].string.find("exec'd into"), std::string::npos) << report();
  const Value& child = doc["processes"][2];
  EXPECT_NE(child["command"].string.find("leak_files.js"), std::string::npos);
  EXPECT_NE(stack_through(child, 3, {method}), nullptr) << report();
  for (const Value& process : doc["processes"].array)
    EXPECT_FALSE(exists(perf_map_of(process["pid"].integer()))) << process["pid"].integer();
}

struct OptionsCase {
  const char* name;
  const char* user;  // NODE_OPTIONS as the user set it; null: unset
  std::vector<std::string> options;
  const char* seen;  // what the program saw
  bool map_kept;     // the map is there after the run
  bool named;        // frames outside every object are named
};

TEST_F(NodeFrames, NodeOptionsKeepTheUsersAndOnlyTheRunsMapsGo) {
  const OptionsCase cases[] = {
      {"unset", nullptr, {}, "--perf-basic-prof-only-functions --interpreted-frames-native-stack", false,
       true},
      {"the_users_first", "--max-old-space-size=64", {},
       "--max-old-space-size=64 --perf-basic-prof-only-functions --interpreted-frames-native-stack", false,
       true},
      {"the_users_own_map", "--perf-basic-prof", {}, "--perf-basic-prof --interpreted-frames-native-stack",
       true, true},
      {"turned_off", nullptr, {"--no-script-frames"}, "<unset>", false, false},
      {"turned_off_keeps_the_users", "--max-old-space-size=64", {"--no-script-frames"},
       "--max-old-space-size=64", false, false},
  };
  const std::string files = kScripts + "/leak_files.js";
  for (const OptionsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran json = wrapped(c.options, {kScripts + "/print_options.js", scratch(std::string(c.name) + "-f")},
                             true, c.user, c.name);
    EXPECT_EQ(json.status, 0) << json.err;
    const size_t space = json.out.find(' ');
    ASSERT_NE(space, std::string::npos) << json.out;
    const long pid = atol(json.out.c_str());
    EXPECT_EQ(json.out.substr(space + 1), std::string(c.seen) + "\n");
    EXPECT_EQ(exists(perf_map_of(pid)), c.map_kept);
    if (c.map_kept) unlink(perf_map_of(pid).c_str());
    bool named = false;
    for (const Value& stack : final_report(report(c.name))["processes"][0]["stacks"].array)
      named = named || !script_frames(stack).empty();
    if (walks_through_jit_code()) {
      EXPECT_EQ(named, c.named) << report(c.name);
    }
  }
}

}  // namespace
