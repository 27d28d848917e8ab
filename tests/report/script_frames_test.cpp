// JIT frames in the report: the perf-map reader on hand-made maps, what a
// runtime's entry names, NODE_OPTIONS, and which maps a run reads and removes.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "folded.h"
#include "perf_map.h"
#include "report.h"
#include "script_frames.h"
#include "source_lines.h"
#include "suppressions.h"
#include "temp_dir.h"

namespace {

using stacktally_run::describe_perf_name;
using stacktally_run::Frame;
using stacktally_run::PerfMapLookup;

// One map text, one address to look up in it and the entry that must answer.
struct LookupCase {
  const char* name;
  std::string map;
  uint64_t address;
  std::optional<std::string> found;  // the entry's name, or none
};

void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.name; }

// A line is a start and a size, both in hex, then the name up to the line's end. "1000 100 first"
// covers 0x1000 to 0x10ff, so 0x1100 is outside. A range may reach the very top: fffffffffffffff0
// with size 10 covers the last byte, while size 11 would wrap and is no entry. The start of 17
// digits would become 0x1000 if its top digit were lost, which is the address asked about.
const LookupCase kLookupCases[] = {
    {"inside_an_entry", "1000 100 first\n2000 100 second\n", 0x2050, "second"},
    {"the_first_byte_is_inside", "1000 100 first\n", 0x1000, "first"},
    {"the_last_byte_is_inside", "1000 100 first\n", 0x10ff, "first"},
    {"the_end_is_outside", "1000 100 first\n", 0x1100, std::nullopt},
    {"between_entries", "1000 100 first\n2000 100 second\n", 0x1800, std::nullopt},
    {"a_later_entry_over_the_same_range_wins", "1000 100 old\n1000 100 new\n", 0x1010, "new"},
    {"a_later_entry_wins_where_it_overlaps", "1000 100 old\n1080 100 new\n", 0x1090, "new"},
    {"an_earlier_entry_keeps_what_no_later_one_covers", "1000 100 old\n1080 100 new\n", 0x1010, "old"},
    {"a_later_entry_inside_an_earlier_one", "1000 1000 outer\n1400 10 inner\n", 0x1405, "inner"},
    {"an_earlier_entry_inside_a_later_one_loses", "1400 10 inner\n1000 1000 outer\n", 0x1405, "outer"},
    {"the_name_keeps_its_spaces", "7fb3540255c0 378 JS:~openConfig /tmp/leak.js:2:20\n", 0x7fb354025600,
     "JS:~openConfig /tmp/leak.js:2:20"},
    {"0x_prefixes_capitals_and_tabs", "0X7F00AB00\t0x10\t\tStub:X\n", 0x7f00ab0f, "Stub:X"},
    {"a_carriage_return_is_not_part_of_the_name", "1000 10 win\r\n", 0x1000, "win"},
    {"a_last_line_without_a_newline_counts", "1000 10 a\n2000 10 cut short", 0x2000, "cut short"},
    {"the_top_of_the_address_space", "fffffffffffffff0 10 top\n", 0xffffffffffffffff, "top"},
    {"a_range_that_wraps_is_no_entry", "fffffffffffffff0 11 wraps\n", 0xfffffffffffffff5, std::nullopt},
    {"a_start_of_17_digits_is_no_entry", "10000000000001000 10 big\n", 0x1000, std::nullopt},
    {"a_line_without_a_name_is_no_entry", "1000 10\n1000 10 \n", 0x1000, std::nullopt},
    {"a_line_without_a_size_is_no_entry", "1000 name\n", 0x1000, std::nullopt},
    {"a_word_that_is_not_hex_is_no_entry", "1000g 10 a\n10 1z b\n", 0x1000, std::nullopt},
    {"malformed_lines_between_do_not_stop_the_reader",
     "garbage\n\n   \n1000\n1000 10 a\nzz 10 b\n2000 10 c\n", 0x2000, "c"},
    {"an_entry_of_size_zero_covers_nothing", "1000 0 empty\n", 0x1000, std::nullopt},
    {"a_malformed_later_line_does_not_hide_an_entry", "1000 10 a\n1000 zz b\n", 0x1000, "a"},
};

class PerfMapRead : public testing::TestWithParam<LookupCase> {};

TEST_P(PerfMapRead, FindsTheLastEntryCoveringTheAddress) {
  const LookupCase& c = GetParam();
  // Whole, and in pieces of every size: a line may run over from one read to the next.
  for (size_t piece : {c.map.size() + 1, size_t{1}, size_t{2}, size_t{7}}) {
    // The neighbours show that the lookup keeps several addresses apart, and 0x1 after a larger
    // one that they need not be in order. For the highest address, the one after it wraps to zero.
    PerfMapLookup lookup({c.address, 0x1, c.address + 1});
    // The view's substr stops at the end of the map, so the last piece may be shorter.
    for (size_t at = 0; at < c.map.size(); at += piece) lookup.add(std::string_view(c.map).substr(at, piece));
    // Takes in a last line that no newline ended; without it "cut short" would not be found.
    lookup.finish();
    const stacktally_run::PerfMapEntry* entry = lookup.find(c.address);
    if (!c.found) {
      // The message is built only when the check fails, and then entry is not null and may be
      // read.
      EXPECT_EQ(entry, nullptr) << "piece " << piece << ": " << entry->name;
    } else {
      ASSERT_NE(entry, nullptr) << "piece " << piece;
      EXPECT_EQ(entry->name, *c.found) << "piece " << piece;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Report, PerfMapRead, testing::ValuesIn(kLookupCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PerfMapRead, CountsEntriesAndMalformedLinesAndAnswersOnlyWhatWasAsked) {
  PerfMapLookup lookup({0x1000, 0x3000});
  // Three entries. The words and the last line, which has no name, are malformed; the empty line
  // counts as neither. That last line also has no newline, so it is finish that counts it.
  lookup.add("1000 10 a\nnot an entry\n2000 10 b\n\n3000 10 c\n1000 10");
  lookup.finish();
  EXPECT_EQ(lookup.entries(), 3u);
  EXPECT_EQ(lookup.malformed(), 2u);
  ASSERT_NE(lookup.find(0x3000), nullptr);
  EXPECT_EQ(lookup.find(0x3000)->name, "c");
  EXPECT_EQ(lookup.find(0x2000), nullptr);  // covered, but not asked about
}

TEST(PerfMapRead, ARunawayLineIsCountedNotKept) {
  // 71680 characters, more than the reader will hold for a single line.
  const std::string name(70 * 1024, 'x');
  // In pieces of 4096 the line grows over many calls; the second size hands over the whole map in
  // one. Both must drop the line up to its newline, count it once and go on with the next.
  for (size_t piece : {size_t{4096}, name.size() + 100}) {
    PerfMapLookup lookup({0x1000, 0x2000});
    const std::string map = "1000 10 " + name + "\n2000 10 after\n";
    for (size_t at = 0; at < map.size(); at += piece) lookup.add(std::string_view(map).substr(at, piece));
    lookup.finish();
    EXPECT_EQ(lookup.find(0x1000), nullptr);
    ASSERT_NE(lookup.find(0x2000), nullptr);
    EXPECT_EQ(lookup.find(0x2000)->name, "after");
    EXPECT_EQ(lookup.malformed(), 1u);
  }
}

struct NameCase {
  const char* entry;
  const char* language;
  const char* function;
  const char* file;
  int line;
};

// After the kind and the tier mark comes the function, then a file and its position. Of two
// numbers at the end the first is the line: "/srv/a.js:10:3" gives 10. Function and file may both
// hold spaces, so the file starts where a space is followed by "/" or "node:", as in "get size
// /srv/my app/m.js:7:5". Without a position, as in "f file.js:", the text stays whole as the
// function. An entry of no known form is kept entire, prefix included.
TEST(PerfMapName, RuntimesNamingsAreTakenApart) {
  const NameCase cases[] = {
      {"JS:~openConfig /tmp/leak.js:2:20", "JavaScript", "openConfig", "/tmp/leak.js", 2},
      {"JS:*hot /srv/a.js:10:3", "JavaScript", "hot", "/srv/a.js", 10},
      {"JS:^warm /srv/a.js:11:3", "JavaScript", "warm", "/srv/a.js", 11},
      {"JS:+mid /srv/a.js:12:3", "JavaScript", "mid", "/srv/a.js", 12},
      {"JS:~ /tmp/leak.js:1:1", "JavaScript", "", "/tmp/leak.js", 1},
      {"JS:~Module._compile node:internal/modules/cjs/loader:1483:14", "JavaScript", "Module._compile",
       "node:internal/modules/cjs/loader", 1483},
      {"JS:~get size /srv/my app/m.js:7:5", "JavaScript", "get size", "/srv/my app/m.js", 7},
      {"JS:~get size node:internal/fs:7:5", "JavaScript", "get size", "node:internal/fs", 7},
      {"Eval:~ /tmp/leak.js:1:1", "JavaScript", "", "/tmp/leak.js", 1},
      {"LazyCompile:~load /old/node.js:5", "JavaScript", "load", "/old/node.js", 5},
      {"JS:~native", "JavaScript", "native", "", 0},
      {"JS:~f file.js:", "JavaScript", "f file.js:", "", 0},
      {"py::handle:/srv/app/server.py", "Python", "handle", "/srv/app/server.py", 0},
      {"py::<module>", "Python", "<module>", "", 0},
      {"Builtin:InterpreterEntryTrampoline", "", "Builtin:InterpreterEntryTrampoline", "", 0},
      {"Ljava/lang/Thread;::run", "", "Ljava/lang/Thread;::run", "", 0},
  };
  for (const NameCase& c : cases) {
    const stacktally_run::ScriptFunction code = describe_perf_name(c.entry);
    EXPECT_EQ(code.language, c.language) << c.entry;
    EXPECT_EQ(code.function, c.function) << c.entry;
    EXPECT_EQ(code.file, c.file) << c.entry;
    EXPECT_EQ(code.line, c.line) << c.entry;
  }
}

struct EnvCase {
  const char* name;
  std::vector<std::string> env;
  std::string node_options;  // NODE_OPTIONS= after
  // Whether the user's own options already ask for a map, which then must not be treated as one
  // the run made.
  bool user_asked;
};

// Options are compared with dashes and underscores taken as equal, and one that is there already
// is not added again. The user's text stays in front, and a space at its end does not lead to two.
TEST(NodeOptions, AddsWhatIsMissingAndKeepsTheUsers) {
  const EnvCase cases[] = {
      {"none", {"PATH=/bin"}, "--perf-basic-prof-only-functions --interpreted-frames-native-stack", false},
      {"empty", {"NODE_OPTIONS="}, "--perf-basic-prof-only-functions --interpreted-frames-native-stack", false},
      {"the_users_kept_first",
       {"NODE_OPTIONS=--max-old-space-size=100 --require /srv/x.js"},
       "--max-old-space-size=100 --require /srv/x.js --perf-basic-prof-only-functions "
       "--interpreted-frames-native-stack",
       false},
      {"a_users_map_is_the_users", {"NODE_OPTIONS=--perf-basic-prof"},
       "--perf-basic-prof --interpreted-frames-native-stack", true},
      {"with_underscores_too", {"NODE_OPTIONS=--perf_basic_prof_only_functions"},
       "--perf_basic_prof_only_functions --interpreted-frames-native-stack", true},
      {"perf_prof_is_profiling", {"NODE_OPTIONS=--perf-prof"},
       "--perf-prof --interpreted-frames-native-stack", true},
      {"native_frames_not_repeated", {"NODE_OPTIONS=--interpreted_frames_native_stack "},
       "--interpreted_frames_native_stack --perf-basic-prof-only-functions", false},
  };
  for (const EnvCase& c : cases) {
    std::vector<std::string> env = c.env;
    // Starts as the opposite of the expected answer, so the call has to set it in both cases.
    bool asked = !c.user_asked;
    stacktally_run::add_script_frame_options(env, asked);
    EXPECT_EQ(asked, c.user_asked) << c.name;
    // Counts the entries to show that an existing variable is changed in place; a second
    // NODE_OPTIONS would leave it open which one counts.
    int entries = 0;
    for (const std::string& e : env) {
      if (e.rfind("NODE_OPTIONS=", 0) != 0) continue;
      ++entries;
      EXPECT_EQ(e, "NODE_OPTIONS=" + c.node_options) << c.name;
    }
    EXPECT_EQ(entries, 1) << c.name;
    // Other variables keep their place and their text.
    if (c.env[0].rfind("PATH=", 0) == 0) {
      EXPECT_EQ(env[0], c.env[0]) << c.name;
    }
  }
}

// Sets the fields by name and leaves the rest at their defaults: no source levels, no runtime
// entry, no language.
Frame frame(std::string symbol, uint64_t offset, std::string object = "") {
  Frame f;
  f.symbol = std::move(symbol);
  f.offset = offset;
  f.object = std::move(object);
  return f;
}

// Opening truncates a file that is there and keeps it the same file, which the rewriting test
// relies on. The stream closes on return, so the text is on disk before the next step reads it.
void write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A map an earlier process left: last written a minute ago.
void age(const std::string& path) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const timespec times[2] = {{now.tv_sec - 60, 0}, {now.tv_sec - 60, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A process whose one group holds a native frame, two script frames and a frame
// that no entry covers; return addresses one past a call, as recorded.
stacktally_run::Process node_process(pid_t pid) {
  stacktally_run::Process process;
  process.pid = pid;
  process.command = "node leak.js";
  stacktally_run::Group group;
  group.count = 3;
  // Read against kV8Map: the address ending in 1011 lies in the 20 hex bytes from 1000, the one
  // ending in 2100 in the 400 from 2000, and the one ending in 9000 in none. The last frame's
  // 0x1011 would fall in the map's "1000 100" entry, but it is an offset in the node binary and
  // must not be looked up.
  group.frames = {frame("uv_fs_open", 40, "/usr/bin/node"), frame("", 0x7f0000001011),
                  frame("", 0x7f0000002100, "[anon:v8]"), frame("", 0x7f0000009000),
                  frame("", 0x1011, "/usr/bin/node")};
  process.groups.push_back(group);
  return process;
}

// Two entries share the range at 7f0000001000, as when code is replaced by newer code; the later
// one, openConfig, must win over stale.
const char kV8Map[] =
    "18c4000 300 Builtin:DeoptimizationEntry_Eager\n"
    "7f0000001000 20 JS:~stale /srv/old.js:1:1\n"
    "7f0000001000 20 JS:~openConfig /srv/app/config.js:4:13\n"
    "7f0000002000 400 JS:~ /srv/app/main.js:1:1\n"
    "1000 100 JS:~nativeOffsetsAreNotLookedUp /x.js:1:1\n";

TEST(ScriptFrames, FramesOutsideEveryObjectAreNamedFromThePidsMap) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  stacktally_run::ScriptFrames frames(dir.path());
  // Comes before the map is written, so the map counts as made during the run.
  frames.note_start(true);
  write(frames.map_path(4242), kV8Map);
  stacktally_run::Process process = node_process(4242);
  frames.resolve(process);
  const std::vector<Frame>& f = process.groups[0].frames;
  // A frame inside a real object is left as it was, whatever the map holds.
  EXPECT_TRUE(f[0].jit_name.empty());
  EXPECT_TRUE(f[0].source.empty());
  EXPECT_EQ(f[1].language, "JavaScript");
  EXPECT_EQ(f[1].jit_name, "JS:~openConfig /srv/app/config.js:4:13");
  ASSERT_EQ(f[1].source.size(), 1u);
  EXPECT_EQ(f[1].source[0].function, "openConfig");
  EXPECT_EQ(f[1].source[0].file, "/srv/app/config.js");
  EXPECT_EQ(f[1].source[0].line, 4);
  ASSERT_EQ(f[2].source.size(), 1u);  // a named anonymous mapping is no file either
  EXPECT_EQ(f[2].source[0].function, "(anonymous)");
  EXPECT_TRUE(f[3].jit_name.empty());  // no entry covers it
  EXPECT_TRUE(f[4].jit_name.empty());  // an offset in a file, not an address

  // What the report shows of them.
  const std::string text = stacktally_run::frame_text(f[1], 1, "");
  // The column, 13, is dropped; the line is kept.
  EXPECT_EQ(text, "1: [JS] openConfig /srv/app/config.js:4\n");
  stacktally_run::Report report;
  report.processes.push_back(process);
  report.program = "node";
  report.when = "exit";
  report.finished = true;
  const std::string json = stacktally_run::render_json(report, 10);
  // The offset is the full address in decimal: 0x7f0000001011 is 139637976731665. The symbol stays
  // empty, and the name comes from the source level.
  EXPECT_NE(json.find("{\"name\":\"openConfig\",\"symbol\":\"\",\"offset\":139637976731665,\"object\":null,"
                      "\"source\":[{\"function\":\"openConfig\",\"file\":\"/srv/app/config.js\",\"line\":4}],"
                      "\"language\":\"JavaScript\",\"jit\":\"JS:~openConfig /srv/app/config.js:4:13\"}"),
            std::string::npos)
      << json;
  // A native frame's object ends after its source list: it gets neither a language nor a jit key.
  EXPECT_NE(json.find("\"name\":\"uv_fs_open\",\"symbol\":\"uv_fs_open\",\"offset\":40,\"object\":\"/usr/bin/"
                      "node\",\"source\":[]}"),
            std::string::npos)
      << json;
  EXPECT_EQ(stacktally_run::render_folded(report),
            "node;[node];??;(anonymous) /srv/app/main.js:1_[j];openConfig /srv/app/config.js:4_[j];"
            "uv_fs_open 3\n");
}

TEST(ScriptFrames, AMapLeftBeforeTheRunIsNotReadUnlessRewritten) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  stacktally_run::ScriptFrames frames(dir.path());
  write(frames.map_path(4243), kV8Map);
  // The order matters: the map must already be old when note_start is called below.
  age(frames.map_path(4243));
  frames.note_start(true);
  stacktally_run::Process process = node_process(4243);
  frames.resolve(process);
  // The map has an entry for this address, so an empty name shows that the file was not read.
  EXPECT_TRUE(process.groups[0].frames[1].jit_name.empty());

  // Rewritten in place by the run's own process of that pid: the same file,
  // truncated, as a runtime opening its map for writing leaves it.
  write(frames.map_path(4243), kV8Map);
  // The same process is resolved a second time: frames left unnamed by the first pass can still be
  // named. The file is the one that was there before the run, so its new time of writing must be
  // what admits it.
  frames.resolve(process);
  EXPECT_EQ(process.groups[0].frames[1].jit_name, "JS:~openConfig /srv/app/config.js:4:13");
}

TEST(ScriptFrames, AMapThatIsALinkIsNotFollowed) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  stacktally_run::ScriptFrames frames(dir.path());
  frames.note_start(true);
  write(dir.path("elsewhere"), kV8Map);
  // The target is a sound map written after the start, so the link is the one thing that can keep
  // it from being read.
  ASSERT_EQ(symlink(dir.path("elsewhere").c_str(), frames.map_path(4244).c_str()), 0);
  stacktally_run::Process process = node_process(4244);
  frames.resolve(process);
  EXPECT_TRUE(process.groups[0].frames[1].jit_name.empty());
  // The pid and uid fit too, which leaves the link as the reason that nothing is removed.
  frames.saw(4244, getuid(), {"node"});
  EXPECT_TRUE(frames.remove_made().empty());
  struct stat st {};
  // lstat looks at the link itself; stat would answer for the file behind it.
  EXPECT_EQ(lstat(frames.map_path(4244).c_str(), &st), 0);
}

struct RemoveCase {
  const char* name;
  // Passed to note_start: whether the run's own options asked for the map.
  bool made_by_us;
  bool existed_before;
  std::string contents;
  std::vector<std::string> argv;
  // The process is reported with a uid other than the one that owns the map file.
  bool of_another_uid;
  bool removed;
};

TEST(ScriptFrames, RemovesOnlyTheMapsItsOwnOptionsMade) {
  // The first case meets each condition for removal. Each later one breaks a single condition and
  // must leave the map where it is: who asked for it, in the environment or on the command line,
  // when it was written, which runtime wrote it, and whose process it was.
  const RemoveCase cases[] = {
      {"new_v8_map_of_the_tree", true, false, kV8Map, {"node", "leak.js"}, false, true},
      {"the_user_asked_in_node_options", false, false, kV8Map, {"node", "leak.js"}, false, false},
      {"the_process_asked_on_its_command_line", true, false, kV8Map, {"node", "--perf-basic-prof", "a.js"},
       false, false},
      {"there_before_the_run", true, true, kV8Map, {"node", "leak.js"}, false, false},
      {"another_runtimes_map", true, false, "7f0000001000 20 py::main:/srv/a.py\n", {"python3", "-X", "perf"},
       false, false},
      {"not_the_processes_uid", true, false, kV8Map, {"node"}, true, false},
  };
  for (const RemoveCase& c : cases) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    stacktally_run::ScriptFrames frames(dir.path());
    // An old map is written before note_start and a new one after it, because that call separates
    // what was there from what the run made.
    if (c.existed_before) {
      write(frames.map_path(77), c.contents);
      age(frames.map_path(77));
    }
    frames.note_start(c.made_by_us);
    if (!c.existed_before) write(frames.map_path(77), c.contents);
    write(frames.map_path(78), kV8Map);  // a pid that is not of the tree
    // Tells the object that pid 77 belongs to the run. Pid 78 is never reported, so its map has to
    // stay even though it looks just like one the run made.
    frames.saw(77, c.of_another_uid ? getuid() + 1 : getuid(), c.argv);
    const std::vector<std::string> removed = frames.remove_made();
    // access fails once the file is gone, so a nonzero result means removed. The returned list
    // must agree with what happened on disk.
    EXPECT_EQ(access(frames.map_path(77).c_str(), F_OK) != 0, c.removed) << c.name;
    EXPECT_EQ(removed, c.removed ? std::vector<std::string>{frames.map_path(77)} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(access(frames.map_path(78).c_str(), F_OK), 0) << c.name;
  }
}

TEST(ScriptFrames, TheMapsOwnDescriptorIsTheRunsWhereItsOptionsMadeTheMap) {
  // Three descriptors from node_process and one more for the map, number 19. The account says
  // open=9, which is higher than the groups' sum of 4, so the two figures can be checked apart.
  auto process_with_map = [] {
    stacktally_run::Process process = node_process(4246);
    process.argv = {"node", "leak.js"};
    stacktally_run::Group map = stacktally_run::make_group(1, "");
    // V8's file opening called from the constructor of its perf logger: this stack is what marks
    // the descriptor as the map's.
    map.frames = {frame("_ZN2v84base2OS5FOpenEPKcS3_", 18, "/usr/bin/node"),
                  frame("_ZN2v88internal20LinuxPerfBasicLoggerC2EPNS0_7IsolateE", 197, "/usr/bin/node")};
    map.fds = {19};
    process.groups.push_back(map);
    process.groups.push_back(stacktally_run::make_group(9, "account", "open=9 own=0"));
    return process;
  };
  for (bool made_by_us : {true, false}) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    stacktally_run::ScriptFrames frames(dir.path());
    frames.note_start(made_by_us);
    stacktally_run::Process process = process_with_map();
    frames.leave_out_map_descriptor(process);
    // Left out, the map's descriptor takes the sum from 4 to 3. It also moves in the account: open
    // falls from 9 to 8, and 19 is listed as the run's own.
    EXPECT_EQ(process.descriptors(), made_by_us ? 3 : 4) << made_by_us;
    const stacktally_run::Account account = process.account();
    EXPECT_EQ(account.own.size(), made_by_us ? 1u : 0u);
    EXPECT_EQ(account.open, made_by_us ? 8 : 9);  // every open descriptor but the probe's own
    // Guards the index below, since the size check above does not stop the test when it fails.
    if (made_by_us && !account.own.empty()) {
      EXPECT_EQ(account.own[0].first, 19);
    }
  }
  // No group opened the map: the groups stay as they were.
  {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    stacktally_run::ScriptFrames frames(dir.path());
    frames.note_start(true);
    stacktally_run::Process process = node_process(4246);
    frames.leave_out_map_descriptor(process);
    // No account group is added where there was none, and the one group keeps its count and its
    // frames.
    ASSERT_EQ(process.groups.size(), 1u);
    EXPECT_EQ(process.groups[0].count, 3);
    EXPECT_EQ(process.groups[0].frames.size(), 5u);
    EXPECT_EQ(process.groups[0].frames[0].symbol, "uv_fs_open");
  }
  // The process asked for the map itself: its descriptor is its own.
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  stacktally_run::ScriptFrames frames(dir.path());
  // The run's options are in force here too, so the flag on the process's own command line must be
  // what decides.
  frames.note_start(true);
  stacktally_run::Process process = process_with_map();
  process.argv = {"node", "--perf-basic-prof", "leak.js"};
  frames.leave_out_map_descriptor(process);
  EXPECT_EQ(process.descriptors(), 4);
}

// Suppressions name a script's function or file as they name native ones.
TEST(ScriptFrames, SuppressionsMatchScriptFrames) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  stacktally_run::ScriptFrames frames(dir.path());
  frames.note_start(true);
  write(frames.map_path(4245), kV8Map);
  // The stack to match is uv_fs_open, openConfig, the anonymous function in main.js, then two
  // frames without a name.
  stacktally_run::Process process = node_process(4245);
  frames.resolve(process);
  const std::vector<Frame>& stack = process.groups[0].frames;
  struct MatchCase {
    const char* entry;
    bool matches;
  };
  // A pattern starts at the innermost frame and need not reach the outermost; "..." skips frames.
  // A src line is compared with file and line together, so config.js:4 matches and :5 does not.
  // The "leak:" form matches part of a function or file name, as openConf does in openConfig. The
  // entry for stale lost to a later one, so neither its name nor old.js is in the stack.
  const MatchCase cases[] = {
      {"{\n n\n fun:uv_fs_open\n fun:openConfig\n}\n", true},
      {"{\n n\n ...\n fun:openConfig\n fun:(anonymous)\n}\n", true},
      {"{\n n\n ...\n src:*/config.js:*\n}\n", true},
      {"{\n n\n ...\n src:/srv/app/config.js:4\n}\n", true},
      {"{\n n\n ...\n src:/srv/app/config.js:5\n}\n", false},
      {"{\n n\n ...\n fun:stale\n}\n", false},
      {"leak:openConf", true},
      {"leak:app/main.js", true},
      {"leak:old.js", false},
  };
  for (const MatchCase& c : cases) {
    std::vector<stacktally_run::Suppression> entries;
    std::string error;
    // Stops here on a parse error, before at(0) is called on what could be an empty list.
    ASSERT_TRUE(stacktally_run::parse_suppressions(c.entry, "t.supp", entries, error)) << error;
    EXPECT_EQ(stacktally_run::suppression_matches(entries.at(0), stack), c.matches) << c.entry;
  }
  // The entry made for the group matches it again.
  const std::string made = stacktally_run::suppression_entry(process.groups[0], "node-leak-1");
  // openConfig is written by its function, but the frame above it has none, so its file and line
  // stand in: "(anonymous)" would fit nameless functions in other files as well.
  EXPECT_NE(made.find("   fun:openConfig\n   src:/srv/app/main.js:1\n"), std::string::npos) << made;
  std::vector<stacktally_run::Suppression> entries;
  std::string error;
  ASSERT_TRUE(stacktally_run::parse_suppressions(made, "t.supp", entries, error)) << error;
  EXPECT_TRUE(stacktally_run::suppression_matches(entries.at(0), stack));
}

}  // namespace
