// The attach mode's bookkeeping, fed event sequences of its own: which numbers
// count as made while attached, which as closed, and what the check against
// the kernel's table does with what the events missed.
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attach_tracker.h"

namespace {

using stacktally_run::Frame;
using stacktally_run::Group;
using stacktally_run::Process;
using namespace stacktally_run::attach;

constexpr pid_t kPid = 100;

// The system as the tracker sees it: each process's open numbers, and a
// one-frame stack per sample whose offset names the call site, so that a
// test can tell the call sites apart.
class FakeView final : public ProcessView {
 public:
  std::map<pid_t, std::set<int>> open;
  std::map<std::pair<pid_t, int>, uint64_t> identities;
  std::map<uint64_t, std::pair<int, int>> memory;  // address, the pair written there
  int unwinds = 0;
  int identity_lookups = 0;

  std::optional<std::vector<int>> open_fds(pid_t pid) override {
    auto it = open.find(pid);
    if (it == open.end()) return std::nullopt;
    return std::vector<int>(it->second.begin(), it->second.end());
  }
  uint64_t identity(pid_t pid, int fd) override {
    ++identity_lookups;
    auto it = identities.find({pid, fd});
    return it == identities.end() ? 1 : it->second;
  }
  bool read_memory(pid_t, uint64_t address, void* to, size_t size) override {
    auto it = memory.find(address);
    if (it == memory.end() || size != 2 * sizeof(int)) return false;
    int pair[2] = {it->second.first, it->second.second};
    memcpy(to, pair, sizeof(pair));
    return true;
  }
  std::vector<std::string> command_line(pid_t pid) override { return {"prog" + std::to_string(pid)}; }
  std::vector<Frame> unwind(const Sample& s) override {
    ++unwinds;
    Frame f;
    f.object = "/bin/prog";
    f.offset = s.regs[kDwarfIp];
    return {f};
  }
  void exec_happened(pid_t) override {}
};

// One event: a system call returning ret, made at call site `site`, with its
// arguments.
struct Call {
  long nr;
  long ret;
  uint64_t site = 1;
  uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  pid_t pid = kPid;
};

Sample sample_of(const Call& c) {
  Sample s;
  s.pid = s.tid = c.pid;
  s.nr = c.nr;
  s.ret = c.ret;
  s.args[0] = c.a0;
  s.args[1] = c.a1;
  s.args[2] = c.a2;
  s.args[3] = c.a3;
  s.regs[kDwarfIp] = 0x1000 + c.site;
  return s;
}

// What a report says of one process: descriptor numbers per stack (by site),
// and the numbers of the other groups by origin.
struct Seen {
  std::map<uint64_t, std::vector<int>> by_site;
  std::map<std::string, std::vector<int>> by_origin;
};

Seen seen_of(const Process& p) {
  Seen seen;
  for (const Group& g : p.groups) {
    if (g.origin == "account" || g.origin == "end") continue;
    if (!g.frames.empty()) {
      EXPECT_EQ(static_cast<size_t>(g.count), g.fds.size());
      for (int fd : g.fds) seen.by_site[g.frames[0].offset - 0x1000].push_back(fd);
    } else {
      seen.by_origin[g.origin] = g.fds;
    }
  }
  return seen;
}

struct TrackerCase {
  const char* name;
  std::set<int> open_at_attach;
  std::vector<Call> calls;
  std::set<int> open_at_report;  // the kernel's table when the report is made
  std::map<uint64_t, std::vector<int>> by_site;
  std::map<std::string, std::vector<int>> by_origin;
};

class Tracker : public testing::TestWithParam<TrackerCase> {};

TEST_P(Tracker, CountsWhatTheProcessStillHoldsOfWhatItMadeWhileAttached) {
  const TrackerCase& c = GetParam();
  FakeView view;
  view.open[kPid] = c.open_at_attach;
  view.memory[0x7000] = {20, 21};
  DescriptorTracker tracker(view);
  tracker.attached(kPid);
  for (const Call& call : c.calls) tracker.on_sample(sample_of(call));
  view.open[kPid] = c.open_at_report;
  const std::vector<Process> processes = tracker.processes(true);
  ASSERT_EQ(processes.size(), 1u);
  const Seen seen = seen_of(processes[0]);
  EXPECT_EQ(seen.by_site, c.by_site);
  EXPECT_EQ(seen.by_origin, c.by_origin);
}

const TrackerCase kTrackerCases[] = {
    // {call, returned, call site, arguments...}
    {"open_then_leak", {0, 1, 2}, {{SYS_openat, 3, 7}}, {0, 1, 2, 3},
     {{7, {3}}}, {{"before-attach", {0, 1, 2}}}},
    {"closed_again", {0, 1, 2}, {{SYS_openat, 3}, {SYS_close, 0, 1, 3}}, {0, 1, 2}, {},
     {{"before-attach", {0, 1, 2}}}},
    // Linux has ended the descriptor when close says EINTR; EBADF changes nothing.
    {"close_interrupted_still_closes", {}, {{SYS_openat, 3}, {SYS_close, -EINTR, 1, 3}}, {}, {}, {}},
    {"close_of_a_bad_number_changes_nothing", {}, {{SYS_openat, 3}, {SYS_close, -EBADF, 1, 4}}, {3},
     {{1, {3}}}, {}},
    {"failed_open_makes_nothing", {}, {{SYS_openat, -EMFILE}}, {}, {}, {}},
    {"before_attach_closed", {3, 4}, {{SYS_close, 0, 1, 3}}, {4}, {}, {{"before-attach", {4}}}},
    // A number of the attach's that is reused is the new call's.
    {"before_attach_replaced_by_dup2", {3, 4}, {{SYS_dup2, 4, 5, 3, 4}}, {3, 4},
     {{5, {4}}}, {{"before-attach", {3}}}},
    {"dup2_over_a_made_one_takes_its_stack", {},
     {{SYS_openat, 3, 1}, {SYS_openat, 4, 2}, {SYS_dup2, 4, 3, 3, 4}},
     {3, 4}, {{1, {3}}, {3, {4}}}, {}},
    {"fcntl_dupfd_makes_one_other_commands_do_not", {},
     {{SYS_fcntl, 9, 1, 3, F_DUPFD, 5}, {SYS_fcntl, 0, 1, 3, F_SETFD, 1},
      {SYS_fcntl, 10, 1, 3, F_DUPFD_CLOEXEC}},
     {9, 10}, {{1, {9, 10}}}, {}},
    {"signalfd_on_its_own_number_is_no_new_one", {},
     {{SYS_signalfd4, 5, 4, static_cast<uint64_t>(-1)}, {SYS_signalfd4, 5, 6, 5}},
     {5}, {{4, {5}}}, {}},
    // The pair comes from the process's memory when the stack copy lacks it.
    {"pipe_makes_both_ends_from_one_call", {}, {{SYS_pipe2, 0, 8, 0x7000}}, {20, 21},
     {{8, {20, 21}}}, {}},
    {"socketpair_reads_its_fourth_argument", {}, {{SYS_socketpair, 0, 9, 1, 1, 0, 0x7000}},
     {20, 21}, {{9, {20, 21}}}, {}},
    {"close_range_ends_a_range", {3},
     {{SYS_openat, 4}, {SYS_openat, 5}, {SYS_openat, 9}, {SYS_close_range, 0, 1, 3, 5, 0}}, {9},
     {{1, {9}}}, {}},
    {"close_range_cloexec_ends_nothing_yet", {},
     {{SYS_openat, 4}, {SYS_close_range, 0, 1, 0, ~0u, CLOSE_RANGE_CLOEXEC}}, {4}, {{1, {4}}}, {}},
    // What the events missed shows in the kernel's table at the report.
    {"closed_where_no_event_said_so", {}, {{SYS_openat, 3}, {SYS_openat, 4}}, {4}, {{1, {4}}}, {}},
    {"open_where_no_event_made_it", {0}, {}, {0, 6}, {},
     {{"before-attach", {0}}, {"unseen-while-attached", {6}}}},
};

INSTANTIATE_TEST_SUITE_P(Events, Tracker, testing::ValuesIn(kTrackerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TrackerCheck, NumberReusedByAnUnfollowedCallLosesItsStack) {
  FakeView view;
  view.open[kPid] = {};
  DescriptorTracker tracker(view);
  tracker.attached(kPid);
  view.identities[{kPid, 3}] = 11;
  tracker.on_sample(sample_of({SYS_openat, 3}));
  tracker.settle();  // the end of the reader's batch
  view.open[kPid] = {3};
  view.identities[{kPid, 3}] = 12;  // closed and received again, unseen
  const Seen seen = seen_of(tracker.processes(true)[0]);
  EXPECT_TRUE(seen.by_site.empty());
  EXPECT_EQ(seen.by_origin.at("unseen-while-attached"), std::vector<int>{3});
}

// A service's churn: one number made and closed again, a hundred times.
void open_and_close_100_times(DescriptorTracker& tracker) {
  for (int i = 0; i < 100; ++i) {
    tracker.on_sample(sample_of({SYS_openat, 3}));
    tracker.on_sample(sample_of({SYS_close, 0, 1, 3}));
  }
}

// Looking at the process's table costs the process: only what is still open
// when a batch of events ends is looked at, once.
TEST(TrackerCheck, IdentityIsTakenOnlyOfWhatOutlivesItsBatch) {
  FakeView view;
  view.open[kPid] = {};
  DescriptorTracker tracker(view);
  tracker.attached(kPid);
  open_and_close_100_times(tracker);
  tracker.on_sample(sample_of({SYS_openat, 4}));
  tracker.settle();
  EXPECT_EQ(view.identity_lookups, 1);
  tracker.settle();
  EXPECT_EQ(view.identity_lookups, 1);
  // The one taken is the one checked at the report.
  view.open[kPid] = {4};
  view.identities[{kPid, 4}] = 7;
  const Seen seen = seen_of(tracker.processes(true)[0]);
  EXPECT_TRUE(seen.by_site.empty());
  EXPECT_EQ(seen.by_origin.at("unseen-while-attached"), std::vector<int>{4});
}

TEST(TrackerUnwinds, OnlyWhatIsStillOpenAtTheReport) {
  FakeView view;
  view.open[kPid] = {};
  DescriptorTracker tracker(view);
  tracker.attached(kPid);
  open_and_close_100_times(tracker);
  tracker.on_sample(sample_of({SYS_pipe2, 0, 1, 0}));  // unreadable pair: nothing made
  view.memory[0x7000] = {5, 6};
  tracker.on_sample(sample_of({SYS_pipe2, 0, 1, 0x7000}));
  view.open[kPid] = {5, 6};
  tracker.processes(true);
  EXPECT_EQ(view.unwinds, 1);  // one walk for both ends of the pipe, none for the closed
}

TEST(TrackerTree, ForkedChildHoldsItsParentsAndItsOwn) {
  FakeView view;
  view.open[kPid] = {0};
  DescriptorTracker tracker(view);
  tracker.attached(kPid);
  tracker.on_sample(sample_of({SYS_openat, 3, 1}));
  tracker.on_task({TaskRecord::kFork, 200, kPid, 200, kPid});
  tracker.on_task({TaskRecord::kFork, kPid, kPid, 101, kPid});  // a thread: no process
  tracker.on_sample(sample_of({SYS_openat, 4, 2, 0, 0, 0, 0, 200}));
  tracker.on_sample(sample_of({SYS_openat, 5, 3}));
  view.open[kPid] = {0, 3, 5};
  view.open[200] = {0, 3, 4};
  const std::vector<Process> processes = tracker.processes(true);
  ASSERT_EQ(processes.size(), 2u);
  EXPECT_EQ(processes[0].pid, kPid);
  EXPECT_EQ(processes[1].pid, 200);
  std::map<std::string, std::vector<int>> child;
  for (const Group& g : processes[1].groups)
    if (g.origin != "account" && g.origin != "end") child[g.origin].insert(child[g.origin].end(), g.fds.begin(), g.fds.end());
  EXPECT_EQ(child["from-parent"], std::vector<int>{3});
  EXPECT_EQ(child[""], std::vector<int>{4});
  EXPECT_EQ(child["before-attach"], std::vector<int>{0});
  EXPECT_EQ(processes[0].descriptors(), 2);  // 3 and 5: the child's 4 is not its parent's
}

TEST(TrackerLive, GrowthIsPerGroupBetweenReports) {
  FakeView view;
  view.open[kPid] = {};
  DescriptorTracker tracker(view);
  tracker.attached(kPid);
  tracker.on_sample(sample_of({SYS_openat, 3, 1}));
  view.open[kPid] = {3};
  std::vector<Process> first = tracker.processes(false);
  tracker.on_sample(sample_of({SYS_openat, 4, 1}));
  tracker.on_sample(sample_of({SYS_openat, 5, 1}));
  tracker.on_sample(sample_of({SYS_openat, 6, 2}));
  view.open[kPid] = {3, 4, 5, 6};
  std::vector<Process> second = tracker.processes(false);
  EXPECT_FALSE(first[0].has_growth);
  EXPECT_TRUE(second[0].has_growth);
  EXPECT_EQ(second[0].growth, 3);
  std::map<uint64_t, int> growth;
  for (const Group& g : second[0].groups)
    if (!g.frames.empty()) growth[g.frames[0].offset - 0x1000] = g.growth;
  EXPECT_EQ(growth, (std::map<uint64_t, int>{{1, 2}, {2, 1}}));
}

}  // namespace
