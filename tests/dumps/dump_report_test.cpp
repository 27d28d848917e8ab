// What a dump reports, record by record, as a log daemon receives it: the
// slots are filled in this process, a sandboxed child (a copy of it) dumps, and
// the child's records arrive here through the stand-in daemon.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dump_expect.h"
#include "logdw.h"
#include "file_text.h"

namespace {

using dump_test::append;
using dump_test::block_bytes;
using dump_test::Frame;
using dump_test::group_records;
using dump_test::kNoSummary;
using dump_test::put_stack;
using dump_test::slot_records;
using dump_test::Stack;
using dump_test::stack_of;
using dump_test::summary_record;

constexpr int kInfo = 4;
constexpr int kError = 6;

// (priority, message): gtest prints both when a list differs.
using Rec = std::pair<int, std::string>;

// Every log record carries at most 1023 characters.
std::string as_logged(std::string message) {
  if (message.size() > 1023) message.resize(1023);
  return message;
}

std::vector<Rec> info(const std::vector<std::string>& messages) {
  std::vector<Rec> records;
  for (const std::string& m : messages) records.emplace_back(kInfo, as_logged(m));
  return records;
}

void append(std::vector<Rec>& to, const std::vector<Rec>& records) {
  to.insert(to.end(), records.begin(), records.end());
}

// A name text that lives as long as the process, as the unwinder's do.
const char* immortal(std::string text) {
  static auto* texts = new std::vector<const char*>;
  char* copy = strdup(text.c_str());
  texts->push_back(copy);
  return copy;
}

struct Slot {
  uint32_t index;
  Stack stack;
};
struct Group {
  uint32_t count;
  Stack stack;
};

// The per-slot records of a walk over slots (given in index order).
std::vector<Rec> walk_records(const std::vector<Slot>& slots) {
  std::vector<Rec> records;
  for (const Slot& slot : slots) {
    if (slot.stack.size() == 1) {
      records.emplace_back(kInfo, "Backtrace for index " + std::to_string(slot.index) +
                                      " missing frames: size = 1");
    } else if (slot.stack.size() >= 2) {
      append(records, info(slot_records(static_cast<int>(slot.index), slot.stack)));
    }
  }
  return records;
}

std::vector<Rec> groups_records(const std::vector<Group>& groups) {
  std::vector<Rec> records;
  for (const Group& g : groups) append(records, info(group_records(g.count, g.stack)));
  return records;
}

Rec summary_of(const std::vector<Group>& groups, int best) {
  if (best < 0) return {kInfo, kNoSummary};
  return {kInfo, summary_record(groups[best].count, groups[best].stack)};
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(dir);
  }
  return names;
}

class DumpReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/stacktally_dumps_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    tmp_ = pattern;
  }
  void TearDown() override {
    clear_backtraces();
    if (!tmp_.empty()) std::system(("rm -rf '" + tmp_ + "'").c_str());
  }

  void put(const std::vector<Slot>& slots) {
    for (const Slot& slot : slots) put_stack(slot.index, slot.stack);
  }

  // Runs body in a sandboxed copy of this process. Gives its records, all of
  // which must carry the tag "stacktally", or nothing when the test was skipped
  // or failed; *child gets the child's pid.
  std::optional<std::vector<Rec>> run(std::function<int()> body, pid_t* child = nullptr) {
    logdw::Sandbox::Options options;
    auto started = logdw::Sandbox::start(options, std::move(body));
    if (started.status == logdw::Sandbox::Status::kUnavailable) {
      [&] { GTEST_SKIP() << "no sandbox for a private /dev/socket/logdw: " << started.error; }();
      return std::nullopt;
    }
    if (!started.sandbox) {
      ADD_FAILURE() << started.error;
      return std::nullopt;
    }
    logdw::Sandbox& sandbox = *started.sandbox;
    if (child != nullptr) *child = sandbox.pid();
    const int status = sandbox.wait(std::chrono::seconds(120));
    EXPECT_FALSE(sandbox.timed_out()) << "the dump hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    std::vector<Rec> records;
    for (const logdw::Record& r : sandbox.receiver()->records()) {
      EXPECT_EQ(r.tag, "stacktally");
      EXPECT_EQ(r.log_id, 0u);
      records.emplace_back(r.priority, r.message);
    }
    EXPECT_TRUE(sandbox.receiver()->malformed().empty());
    return records;
  }

  std::string record_file(pid_t child, const std::string& dir) const {
    return dir + "/track_u" + std::to_string(getuid()) + "_p" + std::to_string(child);
  }

  std::string tmp_;
};

// ---------------------------------------------------------------------------
// The road of one report: stacks from the real unwinder, two code paths.

[[gnu::noinline]] void take_on_path_a(int index) {
  add_backtrace(index);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
}
[[gnu::noinline]] void take_on_path_b(int index) {
  add_backtrace(index);
  asm volatile("" ::: "memory");
}

TEST_F(DumpReportTest, RoadOfOneReport) {
  for (int index : {10, 11, 12}) take_on_path_a(index);
  take_on_path_b(20);
  const Stack a = stack_of(10);
  const Stack b = stack_of(20);
  ASSERT_GE(a.size(), 2u);
  ASSERT_GE(b.size(), 2u);

  auto records = run([] {
    log_all_backtraces();
    return 0;
  });
  if (!records) return;
  std::vector<Rec> expected;
  for (int index : {10, 11, 12}) append(expected, info(slot_records(index, a)));
  append(expected, info(slot_records(20, b)));
  append(expected, info(group_records(3, a)));
  append(expected, info(group_records(1, b)));
  expected.push_back({kInfo, summary_record(3, a)});
  EXPECT_EQ(*records, expected);
}

// ---------------------------------------------------------------------------
// Grouping and the summary, with stacks the test chooses.

struct GroupingCase {
  const char* name;
  std::vector<Slot> slots;    // in index order
  std::vector<Group> groups;  // in table order
  int summary;                // the row the summary shows, -1 for none
  uint32_t left_out = 0;      // distinct stacks beyond the groups shown
};

// The one record that says how many groups a list of the largest left out.
Rec left_out_record(uint32_t left_out, uint32_t shown) {
  return {kInfo, std::to_string(left_out) + " of " + std::to_string(left_out + shown) +
                     " groups left out, only the " + std::to_string(shown) + " largest kept"};
}

const Stack kMainStart = {{"main", 16}, {"start", 0}};

Stack numbered_stack(int i) { return {{"f", static_cast<uint64_t>(i)}, {"g", 0}}; }

Stack deep_stack(size_t frames, const char* name) {
  Stack stack;
  for (size_t i = 0; i < frames; ++i) stack.push_back({name, i});
  return stack;
}

std::vector<GroupingCase> grouping_cases() {
  std::vector<GroupingCase> cases;
  cases.push_back({"nothing recorded", {}, {}, -1});
  cases.push_back({"equal stacks share one group",
                   {{3, kMainStart}, {9, kMainStart}},
                   {{2, kMainStart}},
                   0});
  cases.push_back({"one offset apart: two groups",
                   {{3, kMainStart}, {4, {{"main", 17}, {"start", 0}}}},
                   {{1, kMainStart}, {1, {{"main", 17}, {"start", 0}}}},
                   0});
  cases.push_back({"frame order only: two groups",
                   {{3, kMainStart}, {4, {{"start", 0}, {"main", 16}}}},
                   {{1, kMainStart}, {1, {{"start", 0}, {"main", 16}}}},
                   0});
  cases.push_back({"a nameless frame prints nothing before the plus",
                   {{5, {{nullptr, 7}, {"start", 0}}}, {6, {{"", 7}, {"start", 0}}}},
                   // "" and no name hash alike: M("") = 0.
                   {{2, {{nullptr, 7}, {"start", 0}}}},
                   0});
  cases.push_back({"a one-frame slot alone: no group", {{2, {{"main", 1}}}}, {}, -1});
  cases.push_back({"a one-frame slot joins nothing",
                   {{2, {{"main", 16}}}, {4, kMainStart}},
                   {{1, kMainStart}},
                   0});
  cases.push_back({"a later, larger group wins",
                   {{1, kMainStart}, {2, numbered_stack(1)}, {3, numbered_stack(1)}},
                   {{1, kMainStart}, {2, numbered_stack(1)}},
                   1});
  cases.push_back({"a tie goes to the first row",
                   {{1, kMainStart}, {2, numbered_stack(1)}, {3, numbered_stack(1)}, {4, kMainStart}},
                   {{2, kMainStart}, {2, numbered_stack(1)}},
                   0});
  {
    // 64 frames of long names: the summary runs past 1023 characters.
    const char* name = immortal(std::string(40, 'n'));
    const Stack deep = deep_stack(64, name);
    cases.push_back({"a summary over 1023 characters is cut there", {{0, deep}}, {{1, deep}}, 0});
  }
  {
    // A longer stack than a slot can have: reported as its first 64 frames,
    // and so one group with a 64-frame stack of the same frames.
    const Stack seventy = deep_stack(70, "deep");
    const Stack sixty_four = deep_stack(64, "deep");
    GroupingCase c{"a stack over 64 frames counts as its first 64", {}, {{2, sixty_four}}, 0};
    c.slots = {{1, seventy}, {2, sixty_four}};
    cases.push_back(c);
  }
  {
    // 129 distinct stacks: every one is counted, the 128 largest are kept (the
    // first met among equal counts), so the one left out is the last single.
    GroupingCase c{"129 distinct stacks keep the 128 largest", {}, {}, 0};
    for (int i = 0; i < 129; ++i) c.slots.push_back({static_cast<uint32_t>(i), numbered_stack(i)});
    c.slots.push_back({200, numbered_stack(5)});
    c.slots.push_back({201, numbered_stack(128)});
    c.slots.push_back({202, numbered_stack(127)});
    for (int i = 0; i < 126; ++i) c.groups.push_back({1, numbered_stack(i)});
    c.groups[5].count = 2;
    c.groups.push_back({2, numbered_stack(127)});
    c.groups.push_back({2, numbered_stack(128)});
    c.summary = 5;
    c.left_out = 1;
    cases.push_back(c);
  }
  return cases;
}

TEST_F(DumpReportTest, GroupingAndSummary) {
  for (const GroupingCase& c : grouping_cases()) {
    for (const bool log_all : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (log_all ? ", log_all_backtraces" : ", dump_backtraces(nullptr)"));
      clear_backtraces();
      put(c.slots);
      auto records = run([log_all] {
        log_all ? log_all_backtraces() : dump_backtraces(nullptr);
        return 0;
      });
      if (!records) return;
      std::vector<Rec> expected = walk_records(c.slots);
      if (log_all) append(expected, groups_records(c.groups));
      if (log_all && c.left_out != 0) {
        expected.push_back(left_out_record(c.left_out, static_cast<uint32_t>(c.groups.size())));
      }
      expected.push_back(summary_of(c.groups, c.summary));
      EXPECT_EQ(*records, expected);
    }
  }
}

// Every slot of the table in use: 8000 from 1000 stacks of 8 slots each, then
// 192 from one more stack. That last stack is the most common, and the record
// file and the group log hold it among the 128 largest, in walk order.
TEST_F(DumpReportTest, MoreStacksThanGroupsStillNameTheMostCommon) {
  std::vector<Slot> slots;
  for (uint32_t i = 0; i < 8000; ++i) slots.push_back({i, numbered_stack(static_cast<int>(i % 1000))});
  for (uint32_t i = 8000; i < 8192; ++i) slots.push_back({i, numbered_stack(1000)});
  put(slots);
  std::vector<Group> groups;
  for (int i = 0; i < 127; ++i) groups.push_back({8, numbered_stack(i)});
  groups.push_back({192, numbered_stack(1000)});
  const Rec left_out = left_out_record(1001 - 128, 128);
  const Rec summary = {kInfo, summary_record(192, numbered_stack(1000))};
  ASSERT_EQ(summary.second.rfind("find most common stack, size: 192, =\n", 0), 0u);

  const std::string dir = tmp_;
  pid_t child = 0;
  auto records = run(
      [&] {
        log_all_backtraces();
        dump_backtraces(dir.c_str());
        return 0;
      },
      &child);
  if (!records) return;
  std::vector<Rec> expected = walk_records(slots);
  append(expected, groups_records(groups));
  expected.push_back(left_out);
  expected.push_back(summary);
  append(expected, walk_records(slots));
  const std::string name = record_file(child, dir);
  expected.push_back({kInfo, "Save backtrace records to " + name});
  expected.push_back(left_out);
  expected.push_back(summary);
  EXPECT_EQ(records->size(), expected.size());
  EXPECT_TRUE(*records == expected) << "the records differ";
  // Only the tails are worth printing: the walks are 24576 records each.
  const auto tail = [](const std::vector<Rec>& all, size_t n) {
    return std::vector<Rec>(all.end() - std::min(n, all.size()), all.end());
  };
  EXPECT_EQ(tail(*records, 3), tail(expected, 3));

  std::string expected_file;
  for (const Group& g : groups) expected_file += block_bytes(g.count, g.stack);
  EXPECT_EQ(read_file(name), expected_file);
}

TEST_F(DumpReportTest, SummaryCutAt1023CarriesAll1023) {
  const Stack deep = deep_stack(64, immortal(std::string(40, 'x')));
  put({{0, deep}});
  auto records = run([] {
    dump_backtraces(nullptr);
    return 0;
  });
  if (!records) return;
  ASSERT_FALSE(records->empty());
  const std::string& summary = records->back().second;
  EXPECT_EQ(summary.size(), 1023u);
  EXPECT_EQ(summary, summary_record(1, deep));
  EXPECT_EQ(summary.rfind("find most common stack, size: 1, =\n  0: ", 0), 0u);
}

TEST_F(DumpReportTest, LockedSlotIsLoggedAndSkipped) {
  put({{6, kMainStart}, {7, kMainStart}, {8, kMainStart}});
  auto records = run([] {
    BtEntry* seven = stack_traces.at(7);
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
      std::lock_guard<std::mutex> lock(seven->mutex);
      held = true;
      while (!release) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    log_all_backtraces();
    release = true;
    holder.join();
    return 0;
  });
  if (!records) return;
  std::vector<Rec> expected = walk_records({{6, kMainStart}});
  expected.push_back({kInfo, "Backtrace for index 7 locked, skipping"});
  append(expected, walk_records({{8, kMainStart}}));
  append(expected, groups_records({{2, kMainStart}}));
  expected.push_back(summary_of({{2, kMainStart}}, 0));
  EXPECT_EQ(*records, expected);
}

// ---------------------------------------------------------------------------
// The record file.

// A two-frame stack whose block text is exactly length bytes for count 1:
// "1 bts allocated by:\n" (20), "  0: NAME+0\n" (8 + |NAME|), "  1: x+0\n" (9).
Stack stack_with_block_length(size_t length) {
  const Stack stack = {{immortal(std::string(length - 37, 'a' + length % 26)), 0}, {"x", 0}};
  return stack;
}

TEST_F(DumpReportTest, RecordFileHoldsOneBlockPerGroupByTheFillRule) {
  const Stack short_stack = kMainStart;
  const Stack just_below = stack_with_block_length(4095);
  const Stack exactly = stack_with_block_length(4096);
  const Stack far_above = stack_with_block_length(6000);
  const std::vector<Slot> slots = {{1, short_stack}, {2, just_below}, {3, exactly},
                                   {4, far_above},   {5, short_stack}, {6, {{"lone", 1}}}};
  put(slots);
  const std::string dir = tmp_ + "/reports";  // made by the dump
  pid_t child = 0;
  auto records = run(
      [&] {
        umask(0);
        dump_backtraces(dir.c_str());
        return 0;
      },
      &child);
  if (!records) return;

  const std::string expected_blocks[] = {block_bytes(2, short_stack), block_bytes(1, just_below),
                                         block_bytes(1, exactly), block_bytes(1, far_above)};
  EXPECT_EQ(expected_blocks[1].size(), 4095u);
  EXPECT_EQ(expected_blocks[1].find('\0'), std::string::npos);
  EXPECT_EQ(expected_blocks[2].size(), 4096u);
  EXPECT_EQ(expected_blocks[2].back(), '\0');
  EXPECT_EQ(expected_blocks[3].size(), 4096u);
  std::string expected_file;
  for (const std::string& block : expected_blocks) expected_file += block;
  const std::string name = record_file(child, dir);
  EXPECT_EQ(read_file(name), expected_file);

  // With no creation mask in the child, the modes are the ones asked for.
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  std::vector<Rec> expected = walk_records(slots);
  expected.push_back({kInfo, "Save backtrace records to " + name});
  expected.push_back({kInfo, summary_record(2, short_stack)});
  EXPECT_EQ(*records, expected);
}

TEST_F(DumpReportTest, RecordFileIsRewrittenEmptyWithoutGroups) {
  put({{1, kMainStart}, {2, numbered_stack(2)}});
  // A trailing slash is kept: the name has two slashes.
  const std::string dir = tmp_ + "/";
  pid_t child = 0;
  auto records = run(
      [&] {
        dump_backtraces(dir.c_str());
        clear_backtraces();
        put_stack(3, {{"lone", 1}});
        dump_backtraces(dir.c_str());
        return 0;
      },
      &child);
  if (!records) return;
  const std::string name = record_file(child, dir);
  EXPECT_NE(name.find("//track_u"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0) << name;
  EXPECT_EQ(st.st_size, 0);  // the second dump truncated the first one's two blocks
  ASSERT_FALSE(records->empty());
  const std::vector<Rec> tail(records->end() - 3, records->end());
  const std::vector<Rec> expected = {{kInfo, "Backtrace for index 3 missing frames: size = 1"},
                                     {kInfo, "Save backtrace records to " + name},
                                     {kInfo, kNoSummary}};
  EXPECT_EQ(tail, expected);
}

// The ways the record file cannot be had. Each logs one ERROR record between
// the walk and the summary, and writes nothing.
struct FileFaultCase {
  const char* name;
  // Makes the directory to dump into (under tmp) and whatever it plants; runs
  // in the child, which knows the record file's name. Returns the directory.
  std::function<std::string(const std::string& tmp)> prepare;
  // The ERROR record, given the directory and the record file's name.
  std::function<std::string(const std::string& dir, const std::string& file)> error;
  // Checks after the child is gone.
  std::function<void(const std::string& tmp, const std::string& dir, const std::string& file)> check;
};

std::string record_file_here(const std::string& dir) {
  return dir + "/track_u" + std::to_string(getuid()) + "_p" + std::to_string(getpid());
}

std::vector<FileFaultCase> file_fault_cases() {
  std::vector<FileFaultCase> cases;
  cases.push_back({"the directory's parent is missing",
                   [](const std::string& tmp) { return tmp + "/missing/reports"; },
                   [](const std::string& dir, const std::string&) {
                     return "Failed to mkdir " + dir + ", error: " + strerror(ENOENT);
                   },
                   [](const std::string& tmp, const std::string&, const std::string&) {
                     EXPECT_TRUE(list_dir(tmp).empty());
                   }});
  cases.push_back({"the directory is a regular file",
                   [](const std::string& tmp) {
                     const std::string dir = tmp + "/plain";
                     std::ofstream(dir) << "keep";
                     return dir;
                   },
                   [](const std::string&, const std::string& file) {
                     return "Failed to open " + file + ", error: " + strerror(ENOTDIR);
                   },
                   [](const std::string&, const std::string& dir, const std::string&) {
                     EXPECT_EQ(read_file(dir), "keep");
                   }});
  cases.push_back({"a symbolic link is planted at the name",
                   [](const std::string& tmp) {
                     std::ofstream(tmp + "/victim") << "keep";
                     EXPECT_EQ(symlink((tmp + "/victim").c_str(), record_file_here(tmp).c_str()), 0);
                     return tmp;
                   },
                   [](const std::string&, const std::string& file) {
                     return "Failed to open " + file + ", error: " + strerror(ELOOP);
                   },
                   [](const std::string& tmp, const std::string&, const std::string& file) {
                     EXPECT_EQ(read_file(tmp + "/victim"), "keep");
                     struct stat st;
                     EXPECT_EQ(lstat(file.c_str(), &st), 0);
                     EXPECT_TRUE(S_ISLNK(st.st_mode));
                   }});
  cases.push_back({"a FIFO without a reader is planted at the name",
                   [](const std::string& tmp) {
                     EXPECT_EQ(mkfifo(record_file_here(tmp).c_str(), 0666), 0);
                     return tmp;
                   },
                   [](const std::string&, const std::string& file) {
                     return "Failed to open " + file + ", error: " + strerror(ENXIO);
                   },
                   [](const std::string&, const std::string&, const std::string& file) {
                     struct stat st;
                     EXPECT_EQ(lstat(file.c_str(), &st), 0);
                     EXPECT_TRUE(S_ISFIFO(st.st_mode));
                   }});
  cases.push_back({"the name does not fit in 127 characters",
                   [](const std::string& tmp) {
                     // The directory itself fits; its record file's name does not.
                     const std::string dir = tmp + "/" + std::string(120 - tmp.size() - 1, 'd');
                     EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
                     return dir;
                   },
                   [](const std::string&, const std::string& file) {
                     return "Failed to open " + file.substr(0, 127) + ", error: " + strerror(ENAMETOOLONG);
                   },
                   [](const std::string&, const std::string& dir, const std::string&) {
                     // Not even under the cut name.
                     EXPECT_TRUE(list_dir(dir).empty());
                   }});
  return cases;
}

TEST_F(DumpReportTest, RecordFileFaultsLogOneErrorAndWriteNothing) {
  put({{1, kMainStart}, {2, kMainStart}});
  for (const FileFaultCase& c : file_fault_cases()) {
    SCOPED_TRACE(c.name);
    const std::string tmp = tmp_ + "/" + std::to_string(&c - &file_fault_cases()[0]);
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    // The child prepares (it knows its own pid) and reports the directory back.
    struct Text {
      char text[256];
    };
    logdw::Shared<Text> dir_back;
    pid_t child = 0;
    auto records = run(
        [&] {
          const std::string dir = c.prepare(tmp);
          snprintf(dir_back->text, sizeof(dir_back->text), "%s", dir.c_str());
          dump_backtraces(dir.c_str());
          return ::testing::Test::HasFailure() ? 1 : 0;
        },
        &child);
    if (!records) return;
    const std::string dir = dir_back->text;
    const std::string file = record_file(child, dir);
    std::vector<Rec> expected = walk_records({{1, kMainStart}, {2, kMainStart}});
    expected.push_back({kError, c.error(dir, file)});
    expected.push_back({kInfo, summary_record(2, kMainStart)});
    EXPECT_EQ(*records, expected);
    c.check(tmp, dir, file);
  }
}

}  // namespace
