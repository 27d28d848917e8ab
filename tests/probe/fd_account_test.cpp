// The probe's descriptor-table reader and the origin it gives each descriptor.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_guard.h"
#include "fd_account.h"
#include "fd_table.h"

namespace fieldprobe {
namespace {

// What the kernel says, asked number by number: an oracle that shares no code
// with the listing.
std::set<int> open_by_fcntl(int limit) {
  std::set<int> fds;
  // F_GETFD only reads a descriptor's flags and fails on a number that is not open, so the walk
  // changes nothing. The limit itself is not asked.
  for (int fd = 0; fd < limit; ++fd)
    if (fcntl(fd, F_GETFD) != -1) fds.insert(fd);
  return fds;
}

// Runs one scan and returns the numbers it visited as a set, ready to compare with open_by_fcntl.
// The set allocates, so tests that forbid allocation or run in a handler call for_each_open_fd
// directly.
std::set<int> listed(char* buffer, size_t size, int limit, FdScan* scan_out = nullptr) {
  std::set<int> fds;
  FdScan scan = for_each_open_fd(buffer, size, limit, [&](int fd) { fds.insert(fd); });
  // The set drops repeats, so only the count can show them: visits to 3, 4 and 4 would give a
  // count of 3 against a size of 2.
  EXPECT_EQ(scan.count, fds.size()) << "a descriptor visited twice";
  if (scan_out != nullptr) *scan_out = scan;
  return fds;
}

// One past the highest number the soft limit allows, capped at 65536 so that a huge or unlimited
// setting neither overflows the int nor makes the fcntl walk endless. With a limit of 1024 the
// result is 1024 and the last number is 1023.
int highest_possible() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 16));
}

TEST(FdTable, ListsExactlyWhatTheKernelHolds) {
  char buffer[4096];
  std::vector<int> made;
  for (int i = 0; i < 5; ++i) made.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // F_DUPFD_CLOEXEC takes the lowest free number at or above its argument, which puts this one at
  // the far end of the table, with a wide gap before it.
  const int high = fcntl(made[0], F_DUPFD_CLOEXEC, highest_possible() - 1);
  made.push_back(high);
  // Leaves a hole among low numbers. A descriptor opened for the scan itself could land in it, so
  // the check that made[2] is absent also covers the scan not listing its own. The number stays in
  // the vector, and the last loop must skip it.
  close(made[2]);
  FdScan scan;
  std::set<int> fds = listed(buffer, sizeof(buffer), 0, &scan);
  EXPECT_TRUE(scan.from_proc);
  EXPECT_TRUE(scan.complete);
  // The oracle runs after the scan, so nothing may be opened or closed between the two.
  EXPECT_EQ(fds, open_by_fcntl(highest_possible()));
  EXPECT_TRUE(fds.count(made[0]) && fds.count(high));
  EXPECT_FALSE(fds.count(made[2]));
  for (int fd : made)
    if (fd != made[2]) close(fd);
}

// Many descriptors, and a buffer so small that every call returns a few.
TEST(FdTable, CountsNineThousandDescriptorsThroughASmallBuffer) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  if (limit.rlim_cur < 10000) {
    if (limit.rlim_max < 10000) GTEST_SKIP() << "RLIMIT_NOFILE's hard limit is below 10000";
    // A process may raise its soft limit up to the hard one without privilege. 10000 leaves room
    // for the 9000 opened here and those already open.
    limit.rlim_cur = 10000;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  const size_t before = open_by_fcntl(10000).size();
  std::vector<int> made;
  for (int i = 0; i < 9000; ++i) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << i << ": " << strerror(errno);
    made.push_back(fd);
  }
  char buffer[512];
  FdScan scan;
  std::set<int> fds = listed(buffer, sizeof(buffer), 0, &scan);
  EXPECT_TRUE(scan.complete);
  EXPECT_EQ(fds.size(), before + 9000);
  // std::includes needs both ranges sorted. The vector is, because open returns the lowest free
  // number and nothing is closed during the loop, so each result is higher than the last.
  EXPECT_TRUE(std::includes(fds.begin(), fds.end(), made.begin(), made.end()));
  for (int fd : made) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(FdTable, AllocatesNothingAndLeavesErrnoAlone) {
  char buffer[1024];
  size_t count = 0;
  // A value that descriptor calls do not set, so a scan that touched errno would show.
  errno = EDOM;
  alloc_guard::ThreadAllocationCounter counter;
  FdScan scan = for_each_open_fd(buffer, sizeof(buffer), 0, [&](int) { ++count; });
  // Read before the assertions, whose own allocations on this thread could otherwise be counted.
  const uint64_t calls = counter.calls();
  EXPECT_EQ(errno, EDOM);
  EXPECT_EQ(calls, 0u);
  EXPECT_EQ(scan.count, count);
  EXPECT_GE(count, 3u);
}

// The buffer the caller has may start anywhere; the kernel's records do not.
TEST(FdTable, WorksFromAnOddlyAlignedBuffer) {
  // The alignment makes the offset of 3 below certain to be misaligned, and the 8 spare bytes hold
  // it: 3 + 1024 is within 1032.
  alignas(8) char buffer[1024 + 8];
  const std::set<int> aligned = listed(buffer, 1024, 0);
  EXPECT_EQ(listed(buffer + 3, 1024, 0), aligned);
}

std::atomic<size_t> g_in_handler{0};
char g_handler_buffer[2048];
// Keeps to what a handler may do: a static buffer, a callback that stores nothing, and one atomic
// to carry the count out.
void count_in_handler(int) {
  g_in_handler = for_each_open_fd(g_handler_buffer, sizeof(g_handler_buffer), 0, [](int) {}).count;
}

TEST(FdTable, RunsInASignalHandler) {
  struct sigaction action {}, old{};
  action.sa_handler = count_in_handler;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  int extra = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // raise returns only after the handler has run in this thread, so the count is ready without
  // waiting. The extra descriptor stays open until the oracle has counted it too.
  raise(SIGUSR1);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(g_in_handler.load(), open_by_fcntl(highest_possible()).size());
  close(extra);
}

// Without /proc the numbers below the limit are asked one by one, and the scan
// says it is not the whole table.
TEST(FdTable, WithoutProcAsksEachNumberBelowTheLimit) {
  char buffer[1024];
  const int beyond = fcntl(0, F_DUPFD_CLOEXEC, 200);
  const int below = fcntl(0, F_DUPFD_CLOEXEC, 50);
  // The directory is shared by later scans in this process, so it is put back before the
  // assertions.
  set_fd_directory_for_testing("/nonexistent/fd");
  FdScan scan;
  std::set<int> fds = listed(buffer, sizeof(buffer), 100, &scan);
  set_fd_directory_for_testing("/proc/self/fd");
  EXPECT_FALSE(scan.from_proc);
  EXPECT_FALSE(scan.complete);
  EXPECT_EQ(fds, open_by_fcntl(100));
  EXPECT_TRUE(fds.count(below));
  EXPECT_FALSE(fds.count(beyond));
  close(beyond);
  close(below);
}

// One row of the table below. The number matters as well as the facts: 0 to 2 and those from
// kTrackedLimit up follow rules of their own.
struct ClassifyCase {
  const char* name;
  int fd;
  FdFacts facts;
  FdOrigin expected;
};

void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.name; }

class Classify : public testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, GivesTheOneOrigin) {
  EXPECT_EQ(origin_name(classify(GetParam().fd, GetParam().facts)), origin_name(GetParam().expected));
}

// Starts from default facts and lets the lambda switch on a few, so each row names only what
// differs.
FdFacts facts(void (*set)(FdFacts&)) {
  FdFacts f;
  set(f);
  return f;
}

// The rows with several facts fix the precedence. Own wins over everything. Plain inheritance
// beats from-parent, and both beat baseline, which beats kept-across-exec and a recorded stack. A
// standard number is kStandard unless it has a stack and did not come from the parent: 2 with only
// baseline is standard, 0 with baseline and a stack is baseline. Past the table a stack still
// gives recorded, but in_signal alone gives beyond-range.
INSTANTIATE_TEST_SUITE_P(
    FdAccount, Classify,
    testing::Values(
        ClassifyCase{"RecordedStack", 5, facts([](FdFacts& f) { f.has_stack = true; }), FdOrigin::kRecorded},
        ClassifyCase{"NothingKnown", 5, {}, FdOrigin::kUnseen},
        ClassifyCase{"MadeInASignalHandler", 5, facts([](FdFacts& f) { f.in_signal = true; }),
                     FdOrigin::kInSignalHandler},
        ClassifyCase{"InheritedAtStart", 9, facts([](FdFacts& f) { f.inherited = true; }), FdOrigin::kInherited},
        ClassifyCase{"KeptAcrossExecWithItsStack", 9,
                     facts([](FdFacts& f) { f.inherited = f.exec_kept = true; }), FdOrigin::kKeptAcrossExec},
        // A fork copies the parent's records into the child's table.
        ClassifyCase{"FromParentDespiteTheCopiedStack", 7,
                     facts([](FdFacts& f) { f.from_parent = f.has_stack = true; }), FdOrigin::kFromParent},
        ClassifyCase{"InheritedBeforeFromParent", 7,
                     facts([](FdFacts& f) { f.from_parent = f.inherited = true; }), FdOrigin::kInherited},
        ClassifyCase{"MadeOnAStandardNumber", 1, facts([](FdFacts& f) { f.has_stack = true; }),
                     FdOrigin::kRecorded},
        ClassifyCase{"StandardFromParentDespiteTheCopiedStack", 1,
                     facts([](FdFacts& f) { f.from_parent = f.has_stack = true; }), FdOrigin::kStandard},
        ClassifyCase{"StandardKeptAcrossExec", 2,
                     facts([](FdFacts& f) { f.inherited = f.exec_kept = true; }), FdOrigin::kStandard},
        ClassifyCase{"MadeOnAStandardNumberBeforeBaseline", 0,
                     facts([](FdFacts& f) { f.baseline = f.has_stack = true; }), FdOrigin::kBaseline},
        ClassifyCase{"StandardEvenWhenInherited", 0, facts([](FdFacts& f) { f.inherited = true; }),
                     FdOrigin::kStandard},
        ClassifyCase{"OwnWhereverItLies", 2, facts([](FdFacts& f) { f.own = true; }), FdOrigin::kOwn},
        ClassifyCase{"OwnBeforeInherited", 256, facts([](FdFacts& f) { f.own = f.inherited = true; }),
                     FdOrigin::kOwn},
        ClassifyCase{"BeyondTheTableWithoutAStack", kTrackedLimit, {}, FdOrigin::kBeyondRange},
        ClassifyCase{"BeyondTheTableWithAStack", kTrackedLimit + 900,
                     facts([](FdFacts& f) { f.has_stack = true; }), FdOrigin::kRecorded},
        ClassifyCase{"LastTrackedNumber", kTrackedLimit - 1, {}, FdOrigin::kUnseen},
        ClassifyCase{"BeyondTheTableInSignalHandler", kTrackedLimit + 1,
                     facts([](FdFacts& f) { f.in_signal = true; }), FdOrigin::kBeyondRange},
        // The baseline leaves out what start-up made, stack or not, and what an
        // old image handed on; what came from outside keeps its own origin.
        ClassifyCase{"BaselineDespiteItsStack", 5,
                     facts([](FdFacts& f) { f.baseline = f.has_stack = true; }), FdOrigin::kBaseline},
        ClassifyCase{"BaselineOfAKeptAcrossExec", 9,
                     facts([](FdFacts& f) { f.baseline = f.inherited = f.exec_kept = true; }),
                     FdOrigin::kBaseline},
        ClassifyCase{"InheritedBeforeBaseline", 9,
                     facts([](FdFacts& f) { f.baseline = f.inherited = true; }), FdOrigin::kInherited},
        ClassifyCase{"FromParentBeforeBaseline", 7,
                     facts([](FdFacts& f) { f.baseline = f.from_parent = f.has_stack = true; }),
                     FdOrigin::kFromParent},
        ClassifyCase{"StandardBeforeBaseline", 2, facts([](FdFacts& f) { f.baseline = true; }),
                     FdOrigin::kStandard},
        ClassifyCase{"OwnBeforeBaseline", 256, facts([](FdFacts& f) { f.own = f.baseline = true; }),
                     FdOrigin::kOwn}),
    [](const testing::TestParamInfo<ClassifyCase>& info) { return info.param.name; });

TEST(FdAccount, TallyTotalLeavesOutOnlyTheProbesOwn) {
  FdTally tally;
  // The cast relies on the origins being numbered from 0 without gaps.
  for (size_t i = 0; i < kOriginCount; ++i) tally.add(static_cast<FdOrigin>(i));
  tally.add(FdOrigin::kOwn);
  tally.add(FdOrigin::kRecorded);
  EXPECT_EQ(tally.total(), kOriginCount);  // one of each but own, and a second recorded
  EXPECT_EQ(tally[FdOrigin::kOwn], 2u);
  EXPECT_EQ(tally[FdOrigin::kRecorded], 2u);
}

TEST(FdAccount, OnlyTheProcessesOwnDoingIsShownByDefault) {
  std::vector<std::string> shown;
  // Walks every origin, so one newly shown by default fails the test until it is listed. The
  // expected names follow the order of the enum's values.
  for (size_t i = 0; i < kOriginCount; ++i)
    if (shown_by_default(static_cast<FdOrigin>(i))) shown.push_back(origin_name(static_cast<FdOrigin>(i)));
  EXPECT_EQ(shown, (std::vector<std::string>{"kept-across-exec", "recorded", "beyond-range",
                                              "in-signal-handler", "unseen"}));
}

TEST(FdBits, SetsClearsAndIgnoresNumbersOutsideIt) {
  static FdBits<200> bits;
  // The edges: first and last valid number, and 63 and 64 on either side of a 64-bit word
  // boundary.
  for (int fd : {0, 63, 64, 199}) bits.set(fd);
  bits.set(-1);
  bits.set(200);
  bits.set(1 << 30);
  std::vector<int> set;
  // Reads past both ends as well, so test must answer false for numbers outside the set instead of
  // reading beyond its storage.
  for (int fd = -2; fd < 260; ++fd)
    if (bits.test(fd)) set.push_back(fd);
  EXPECT_EQ(set, (std::vector<int>{0, 63, 64, 199}));
  bits.clear(63);
  EXPECT_FALSE(bits.test(63));
  EXPECT_TRUE(bits.test(64));
  bits.clear_below(65);  // whole words: 64 goes too on a 64-bit word, 0 always
  EXPECT_FALSE(bits.test(0));
  // With 64-bit words 199 lies in word 3 (199 / 64), out of reach however 65 is rounded to a whole
  // word.
  EXPECT_TRUE(bits.test(199));
}

}  // namespace
}  // namespace fieldprobe
