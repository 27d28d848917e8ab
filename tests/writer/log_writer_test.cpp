// The log writer against a real datagram socket at /dev/socket/logdw: the code
// under test runs in a sandbox child with a /dev of its own, what it sees is
// written into shared memory, and the records are checked here in the parent.
#include <async_safe/log.h>
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "alloc_guard.h"
#include "logdw.h"
#include "logdw_gtest.h"

namespace {

using logdw::Record;
using logdw::Sandbox;
using Daemon = Sandbox::Daemon;

// Under qemu-user and the sanitizers every system call costs many times more;
// loops that only need "many" are cut down there.
constexpr int scaled(int count) {
#if defined(STACKTALLY_SLOW_TARGET)
  // Integer division turns 3000 into 600; a count below 5 would become 0 and leave its loop empty.
  return count / 5;
#else
  return count;
#endif
}

// The result also ends up in generated test names, where googletest accepts only letters, digits
// and underscores.
const char* daemon_name(Daemon daemon) {
  switch (daemon) {
    case Daemon::kListening: return "listening";
    case Daemon::kAbsent: return "absent";
    case Daemon::kRefusing: return "refusing";
  }
  // Reached only by a value outside the three enumerators; a question mark would be rejected in a
  // generated test name.
  return "?";
}

}  // namespace

namespace logdw {
// googletest finds PrintTo by argument-dependent lookup, so it has to sit in the namespace of
// Sandbox; in the unnamed namespace above it would be passed over and the parameter printed some
// other way.
void PrintTo(Sandbox::Daemon daemon, std::ostream* out) { *out << daemon_name(daemon); }
}  // namespace logdw

namespace {

// The descriptor still belongs to err, so err has to stay alive as long as the sandbox uses it.
// The tests declare it before the sandbox for that reason.
Sandbox::Options options_for(Daemon daemon, const logdw::MemoryFile& err) {
  Sandbox::Options options;
  options.daemon = daemon;
  options.stderr_fd = err.fd();
  return options;
}

// Has to run before a test reads its shared results or the records, because it is what waits for
// the child. It uses only non-fatal checks, so the test goes on afterwards and its own
// expectations are reported too.
void expect_clean_exit(Sandbox& sandbox) {
  // The limit turns a deadlock or a blocked system call in the child into a test failure instead
  // of a run that never ends.
  const int status = sandbox.wait(std::chrono::seconds(120));
  EXPECT_FALSE(sandbox.timed_out()) << "the child hung and was killed";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "child wait status " << status
      << (WIFSIGNALED(status) ? std::string(", killed by ") + strsignal(WTERMSIG(status)) : "");
  // Not every sandbox has a receiver, so the pointer is tested before the malformed datagrams are
  // listed.
  if (sandbox.receiver() != nullptr) {
    for (const logdw::Malformed& bad : sandbox.receiver()->malformed()) {
      ADD_FAILURE() << "malformed datagram (" << bad.reason << ") of " << bad.bytes.size()
                    << " bytes";
    }
  }
}

// The seconds are widened before the multiplication: with a 32-bit time_t, 3 s times 1'000'000'000
// would already overflow. For example {1, 5} gives 1'000'000'005.
int64_t nanoseconds_of(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// Shifts rather than a memory copy, so the result does not depend on the host's byte order: 0x1234
// becomes the bytes 34 12.
std::string le16(uint16_t v) { return {char(v & 0xff), char(v >> 8)}; }
std::string le32(uint32_t v) {
  return {char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24)};
}

// --- The datagram ------------------------------------------------------------

struct LayoutCase {
  // Wider than the byte that is sent, so that the cases can pass values that do not fit in one.
  int priority;
  const char* tag;
  const char* message;
  uint8_t log_id;
  // The low eight bits of priority: 263 is 256 + 7 and gives 7, -1 gives 0xff.
  uint8_t priority_byte;
};

const LayoutCase kLayoutCases[] = {
    {ANDROID_LOG_FATAL, "0123456789", "abc", 4, 7},  // 27 bytes, to the crash log
    {ANDROID_LOG_INFO, "0123456789", "abc", 0, 4},
    {ANDROID_LOG_ERROR, "0123456789", "abc", 0, 6},
    {263, "0123456789", "abc", 0, 7},  // low byte 7, but only exactly 7 means crash
    {-1, "t", "minus one", 0, 0xff},
    {ANDROID_LOG_INFO, "stacktally", "", 0, 4},  // the empty message is one NUL
};
constexpr size_t kLayoutCount = std::size(kLayoutCases);

// Filled in by the child and read by the parent after the child has exited. Everything is a plain
// value or fixed array, since a pointer to the child's heap would mean nothing in the parent; the
// other result structs follow the same rule.
struct LayoutSeen {
  int returned[kLayoutCount];
  timespec before[kLayoutCount];
  timespec after[kLayoutCount];
  pid_t tid;
};

TEST(LogWriterDatagram, EveryFieldAndByteFollowsTheLayout) {
  logdw::MemoryFile err;
  logdw::Shared<LayoutSeen> seen;
  LOGDW_START_OR_SKIP(sandbox, options_for(Daemon::kListening, err), [&] {
    // Taken inside the child, because the records carry the id of the thread that logs and not
    // that of the test's parent process.
    seen->tid = gettid();
    for (size_t i = 0; i < kLayoutCount; ++i) {
      const LayoutCase& c = kLayoutCases[i];
      clock_gettime(CLOCK_REALTIME, &seen->before[i]);
      seen->returned[i] = async_safe_write_log(c.priority, c.tag, c.message);
      clock_gettime(CLOCK_REALTIME, &seen->after[i]);
    }
    return 0;
  });
  expect_clean_exit(sandbox);
  const std::vector<Record> records = sandbox.receiver()->records();
  // Fatal on a mismatch, because the loop below indexes records by case number.
  ASSERT_EQ(records.size(), kLayoutCount);
  EXPECT_EQ(err.contents(), "") << "a delivered record must not reach standard error";
  for (size_t i = 0; i < kLayoutCount; ++i) {
    const LayoutCase& c = kLayoutCases[i];
    const Record& r = records[i];
    SCOPED_TRACE(testing::Message() << "priority " << c.priority << ", message \"" << c.message << "\"");
    // The 14 bytes are 1 for the log id, 2 for the thread id, 4 + 4 for the time, 1 for the
    // priority and 2 for the NULs after tag and message. Tag "0123456789" with "abc" gives 10 + 3
    // + 14 = 27.
    const size_t size = strlen(c.tag) + strlen(c.message) + 14;
    EXPECT_EQ(seen->returned[i], static_cast<int>(size));
    EXPECT_EQ(r.size, size);
    EXPECT_EQ(r.log_id, c.log_id);
    EXPECT_EQ(r.priority, c.priority_byte);
    EXPECT_EQ(r.tag, c.tag);
    EXPECT_EQ(r.message, c.message);
    // The record has 16 bits for the thread id, so only the low half is compared: thread 70000
    // would show up as 4464.
    EXPECT_EQ(r.tid, static_cast<uint16_t>(seen->tid));
    // The stamp is one reading of CLOCK_REALTIME taken during the call.
    const int64_t stamp = int64_t{r.seconds} * 1'000'000'000 + r.nanoseconds;
    // Both bounds are inclusive, as neighbouring readings of the clock may be equal.
    EXPECT_GE(stamp, nanoseconds_of(seen->before[i]));
    EXPECT_LE(stamp, nanoseconds_of(seen->after[i]));
    // And the bytes themselves, independently of the decoder.
    const std::string expected = std::string(1, char(c.log_id)) + le16(uint16_t(seen->tid)) +
                                 le32(r.seconds) + le32(r.nanoseconds) +
                                 std::string(1, char(c.priority_byte)) + c.tag + '\0' +
                                 c.message + '\0';
    // The NULs were appended as single characters, so they count in the string's length and take
    // part in the comparison. The empty message therefore has to end in two of them, the tag's and
    // its own.
    EXPECT_EQ(r.bytes, expected);
  }
}

// --- Without a daemon --------------------------------------------------------

struct FallbackSeen {
  int ten_three;
  int empty;
};

class LogWriterFallback : public testing::TestWithParam<Daemon> {};

TEST_P(LogWriterFallback, WritesTagColonMessageLineToStandardError) {
  logdw::MemoryFile err;
  logdw::Shared<FallbackSeen> seen;
  LOGDW_START_OR_SKIP(sandbox, options_for(GetParam(), err), [&] {
    seen->ten_three = async_safe_write_log(ANDROID_LOG_INFO, "0123456789", "abc");
    // Fatal priority and an empty message together: the line carries no sign of the priority, and
    // the separator is written even with nothing after it.
    seen->empty = async_safe_write_log(ANDROID_LOG_FATAL, "tag", "");
    return 0;
  });
  expect_clean_exit(sandbox);
  // The return value is the length of the line here, not of a datagram: 10 + 3, plus 3 for the
  // colon, the space and the newline.
  EXPECT_EQ(seen->ten_three, 16);
  EXPECT_EQ(seen->empty, 3 + 3);
  EXPECT_EQ(err.contents(), "0123456789: abc\ntag: \n");
}

INSTANTIATE_TEST_SUITE_P(NoDaemon, LogWriterFallback,
                         testing::Values(Daemon::kAbsent, Daemon::kRefusing),
                         [](const auto& info) { return std::string(daemon_name(info.param)); });

// --- The 1024-byte line ------------------------------------------------------

const size_t kMessageLengths[] = {0, 1022, 1023, 1024, 5000};
constexpr size_t kLengthCount = std::size(kMessageLengths);

struct CutSeen {
  int formatted[kLengthCount];
  int written_whole;
};

TEST(LogWriterLine, FormattedMessagesAreCutAt1023BytesButWriteLogCutsNothing) {
  logdw::MemoryFile err;
  logdw::Shared<CutSeen> seen;
  const std::string text(5000, 'x');
  LOGDW_START_OR_SKIP(sandbox, options_for(Daemon::kListening, err), [&] {
    for (size_t i = 0; i < kLengthCount; ++i) {
      // Built by the engine, so the cut can fall in the middle of a conversion.
      seen->formatted[i] = async_safe_format_log(ANDROID_LOG_INFO, "cut", "%s",
                                                 text.substr(0, kMessageLengths[i]).c_str());
    }
    // The caller's string is sent as it is, without passing through the formatter's line buffer,
    // so all 5000 bytes have to arrive.
    seen->written_whole = async_safe_write_log(ANDROID_LOG_INFO, "whole", text.c_str());
    return 0;
  });
  expect_clean_exit(sandbox);
  const std::vector<Record> records = sandbox.receiver()->records();
  ASSERT_EQ(records.size(), kLengthCount + 1);
  for (size_t i = 0; i < kLengthCount; ++i) {
    // The lengths sit around the limit: 1022 and 1023 arrive whole, 1024 loses one byte, and 5000
    // is cut to the same 1023.
    const size_t kept = std::min<size_t>(kMessageLengths[i], 1023);
    SCOPED_TRACE(testing::Message() << "message of " << kMessageLengths[i] << " bytes");
    EXPECT_EQ(records[i].message, text.substr(0, kept));
    // The returned size counts what was kept and not what was asked for: 3 + 1023 + 14 = 1040 for
    // both 1024 and 5000, and 17 for the empty message.
    EXPECT_EQ(seen->formatted[i], static_cast<int>(3 + kept + 14));
  }
  EXPECT_EQ(records.back().message, text);
  EXPECT_EQ(seen->written_whole, static_cast<int>(5 + 5000 + 14));
}

// --- errno ---------------------------------------------------------------------

struct ErrnoSeen {
  int errno_after_format;
  int errno_after_format_va;
  int result;
};

// Exists to turn ordinary arguments into a va_list, so that tests can reach the va_list function
// directly.
int format_log_through_va_list(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = async_safe_format_log_va_list(ANDROID_LOG_INFO, "errno", format, args);
  va_end(args);
  return result;
}

class LogWriterErrno : public testing::TestWithParam<Daemon> {};

TEST_P(LogWriterErrno, FormatLogLeavesErrnoAsFoundAndPercentMReportsIt) {
  logdw::MemoryFile err;
  logdw::Shared<ErrnoSeen> seen;
  LOGDW_START_OR_SKIP(sandbox, options_for(GetParam(), err), [&] {
    // A value the writer's own system calls are not expected to produce. Without a daemon,
    // connecting fails along the way and sets errno, so finding EDOM afterwards shows that it was
    // put back.
    errno = EDOM;
    seen->result = async_safe_format_log(ANDROID_LOG_INFO, "errno", "%m|%d", 7);
    seen->errno_after_format = errno;
    // Different from the first value, so that a leftover EDOM cannot pass for a correct result in
    // the second call.
    errno = ERANGE;
    format_log_through_va_list("%m|%d", 8);
    seen->errno_after_format_va = errno;
    return 0;
  });
  expect_clean_exit(sandbox);
  EXPECT_EQ(seen->errno_after_format, EDOM);
  EXPECT_EQ(seen->errno_after_format_va, ERANGE);
  // The expected text comes from strerror for the value set before the call, so %m has to report
  // errno as it was on entry and not after the socket calls.
  const std::string first = std::string(strerror(EDOM)) + "|7";
  const std::string second = std::string(strerror(ERANGE)) + "|8";
  if (GetParam() == Daemon::kListening) {
    const std::vector<Record> records = sandbox.receiver()->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, first);
    EXPECT_EQ(records[1].message, second);
    EXPECT_EQ(seen->result, static_cast<int>(5 + first.size() + 14));
  } else {
    EXPECT_EQ(err.contents(), "errno: " + first + "\nerrno: " + second + "\n");
    // The same message as in the branch above, but framed as a line: 3 extra bytes instead of 14.
    EXPECT_EQ(seen->result, static_cast<int>(5 + first.size() + 3));
  }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, LogWriterErrno,
                         testing::Values(Daemon::kListening, Daemon::kAbsent),
                         [](const auto& info) { return std::string(daemon_name(info.param)); });

// --- Fatal reports ---------------------------------------------------------------

struct FatalCase {
  const char* name;
  int prefix_length;  // -1: null prefix
};

// Without this googletest would print the parameter as raw bytes.
void PrintTo(const FatalCase& c, std::ostream* out) { *out << c.name; }

// The lengths walk the 1023-byte cut across the separator. A prefix of 1021 plus ": " fills the
// line exactly and leaves no room for the message; 1022 keeps the colon but loses the space; 1023
// loses both; 2000 is cut itself.
const FatalCase kFatalCases[] = {
    {"NullPrefix", -1}, {"EmptyPrefix", 0}, {"Prefix1021", 1021},
    {"Prefix1022", 1022}, {"Prefix1023", 1023}, {"Prefix2000", 2000},
};

void fatal_with_prefix(const char* prefix, const char* format, ...) {
  va_list args;
  va_start(args, format);
  async_safe_fatal_va_list(prefix, format, args);
  va_end(args);
}

class LogWriterFatal : public testing::TestWithParam<std::tuple<FatalCase, Daemon>> {};

TEST_P(LogWriterFatal, ReportGoesToStderrThenCrashLogAndTheCallerGoesOn) {
  const auto [c, daemon] = GetParam();
  const std::string prefix(c.prefix_length < 0 ? 0 : c.prefix_length, 'p');
  // A null prefix adds nothing and gives "boom 42", while an empty one still brings its separator
  // and gives ": boom 42".
  std::string report = (c.prefix_length < 0 ? "" : prefix + ": ") + "boom 42";
  // The minimum keeps resize from padding a short report with NULs. With a prefix of 1021 the full
  // text has 1021 + 2 + 7 = 1030 bytes and loses the last 7.
  report.resize(std::min<size_t>(report.size(), 1023));

  logdw::MemoryFile err;
  LOGDW_START_OR_SKIP(sandbox, options_for(daemon, err), [&] {
    // The null case goes through async_safe_fatal_no_abort, which takes no prefix at all.
    if (c.prefix_length < 0) {
      async_safe_fatal_no_abort("boom %d", 42);
    } else {
      fatal_with_prefix(prefix.c_str(), "boom %d", 42);
    }
    // Still here: ending the process is the caller's business.
    async_safe_write_log(ANDROID_LOG_INFO, "after", "going on");
    return 0;
  });
  expect_clean_exit(sandbox);
  if (daemon == Daemon::kListening) {
    EXPECT_EQ(err.contents(), report + "\n");
    const std::vector<Record> records = sandbox.receiver()->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].log_id, 4);
    EXPECT_EQ(records[0].priority, ANDROID_LOG_FATAL);
    EXPECT_EQ(records[0].tag, "libc");
    EXPECT_EQ(records[0].message, report);
    EXPECT_EQ(records[1].message, "going on");
  } else {
    // Without a daemon the report shows up twice: first as the bare line for standard error, then
    // as the crash record, which falls back to the same place with its "libc" tag in front. The
    // tag does not count towards the 1023 bytes.
    EXPECT_EQ(err.contents(), report + "\nlibc: " + report + "\nafter: going on\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Prefixes, LogWriterFatal,
    testing::Combine(testing::ValuesIn(kFatalCases),
                     testing::Values(Daemon::kListening, Daemon::kAbsent)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + daemon_name(std::get<1>(info.param));
    });

// --- Faults ----------------------------------------------------------------------

constexpr int kQueueLimit = 5;
// Bounds both the loop and the results array, and has to stay well above kQueueLimit for the queue
// to fill up.
constexpr int kMaxTries = 100;

struct QueueSeen {
  int results[kMaxTries];
  int tries;
  // Set only by the call that fails and ends the loop.
  int64_t failing_call_ns;
  int format_result;
  int errno_after;
};

TEST(LogWriterFaults, FullDaemonQueueDropsTheRecordAtOnceAndQuietly) {
  logdw::MemoryFile err;
  Sandbox::Options options = options_for(Daemon::kListening, err);
  // A short queue that nobody empties: after a few sends it is full and stays full for the rest of
  // the child's run.
  options.max_dgram_qlen = kQueueLimit;
  options.drain = false;  // a daemon that never reads
  logdw::Shared<QueueSeen> seen;
  LOGDW_START_OR_SKIP(sandbox, options, [&] {
    for (int i = 0; i < kMaxTries; ++i) {
      timespec before, after;
      // The monotonic clock, since a change of the wall clock would spoil the measured duration.
      clock_gettime(CLOCK_MONOTONIC, &before);
      seen->results[i] = async_safe_write_log(ANDROID_LOG_INFO, "0123456789", "abc");
      clock_gettime(CLOCK_MONOTONIC, &after);
      // Counts the failing call too. If six sends succeed and the seventh fails, tries is 7 and
      // results[6] holds the -1.
      seen->tries = i + 1;
      if (seen->results[i] < 0) {
        seen->failing_call_ns = nanoseconds_of(after) - nanoseconds_of(before);
        break;
      }
    }
    errno = EDOM;
    // The queue is still full, so this send fails as well; errno has to come back as EDOM although
    // the failing call changed it in between.
    seen->format_result = async_safe_format_log(ANDROID_LOG_INFO, "0123456789", "%s", "abc");
    seen->errno_after = errno;
    return 0;
  });
  expect_clean_exit(sandbox);
  ASSERT_LT(seen->tries, kMaxTries) << "no send ever failed against a queue of " << kQueueLimit;
  const int delivered = seen->tries - 1;
  // Only a lower bound, because the kernel may accept a datagram more than the configured limit.
  EXPECT_GE(delivered, kQueueLimit);
  for (int i = 0; i < delivered; ++i) EXPECT_EQ(seen->results[i], 27) << "send " << i;
  EXPECT_EQ(seen->results[delivered], -1);
  EXPECT_LT(seen->failing_call_ns, 200'000'000) << "the failing send waited for the daemon";
  EXPECT_EQ(seen->format_result, -1);
  EXPECT_EQ(seen->errno_after, EDOM);
  EXPECT_EQ(err.contents(), "") << "a busy daemon is not a reason to write to standard error";

  // The records that fitted are there, whole, and nothing else.
  logdw::Receiver late(sandbox.take_socket());
  // The sender has exited by now, but the datagrams it queued stay with the receiving socket, so
  // they can still be collected this late.
  late.sync();
  const std::vector<Record> records = late.records();
  EXPECT_EQ(records.size(), static_cast<size_t>(delivered));
  for (const Record& r : records) EXPECT_EQ(r.message, "abc");
  EXPECT_TRUE(late.malformed().empty());
}

// The count includes the entries "." and ".." and the descriptor opendir itself holds. These are
// the same at each call, so only differences between two counts mean anything. Returns -1 if the
// directory cannot be opened.
int open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

struct DescriptorSeen {
  int before;
  int after;
  int lowest_free_before;
  int lowest_free_after;
  int unexpected_results;
};

class LogWriterDescriptors : public testing::TestWithParam<Daemon> {};

TEST_P(LogWriterDescriptors, TenThousandCallsLeaveNoDescriptorOpen) {
  constexpr int kCalls = 10'000;
  logdw::MemoryFile err;
  logdw::Shared<DescriptorSeen> seen;
  const bool listening = GetParam() == Daemon::kListening;
  LOGDW_START_OR_SKIP(sandbox, options_for(GetParam(), err), [&] {
    // dup returns the lowest free number, which is released again before the counting starts. A
    // descriptor left open at that number would push the second reading higher, which checks the
    // result without relying on /proc.
    seen->lowest_free_before = dup(0);
    close(seen->lowest_free_before);
    seen->before = open_descriptors();
    const int expected = listening ? 27 : 16;
    for (int i = 0; i < kCalls; ++i) {
      // Mismatches are counted rather than checked on the spot, because a googletest failure
      // recorded in the child would not reach the parent.
      if (async_safe_write_log(ANDROID_LOG_INFO, "0123456789", "abc") != expected) {
        ++seen->unexpected_results;
      }
    }
    seen->after = open_descriptors();
    seen->lowest_free_after = dup(0);
    close(seen->lowest_free_after);
    return 0;
  });
  expect_clean_exit(sandbox);
  EXPECT_EQ(seen->unexpected_results, 0);
  // Rules out the -1 of a failed opendir, with which the comparison of before and after would
  // prove nothing.
  EXPECT_GT(seen->before, 0);
  EXPECT_EQ(seen->after, seen->before);
  EXPECT_EQ(seen->lowest_free_after, seen->lowest_free_before);
  if (listening) {
    EXPECT_EQ(sandbox.receiver()->datagrams(), static_cast<size_t>(kCalls));
  } else {
    // Each fallback line has 16 bytes, so a lost, doubled or partial line changes the total of
    // 160,000.
    EXPECT_EQ(err.contents().size(), static_cast<size_t>(kCalls) * 16);
  }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, LogWriterDescriptors,
                         testing::Values(Daemon::kListening, Daemon::kAbsent),
                         [](const auto& info) { return std::string(daemon_name(info.param)); });

struct ClosedStderrSeen {
  int write_log;
  int format_log;
};

class LogWriterClosedStderr : public testing::TestWithParam<Daemon> {};

TEST_P(LogWriterClosedStderr, EveryFunctionSurvivesAClosedStandardError) {
  logdw::Shared<ClosedStderrSeen> seen;
  Sandbox::Options options;
  options.daemon = GetParam();
  LOGDW_START_OR_SKIP(sandbox, options, [&] {
    // From here on 2 is the lowest free number if 0 and 1 are open, so the next descriptor the
    // process opens can receive it.
    close(STDERR_FILENO);
    seen->write_log = async_safe_write_log(ANDROID_LOG_INFO, "0123456789", "abc");
    seen->format_log = async_safe_format_log(ANDROID_LOG_INFO, "0123456789", "%s", "abc");
    async_safe_fatal_no_abort("fatal with %s", "no stderr");
    fatal_with_prefix("prefix", "fatal with %s", "no stderr");
    return 0;
  });
  expect_clean_exit(sandbox);
  if (GetParam() == Daemon::kListening) {
    // The record socket may well take descriptor 2 itself; the records still arrive.
    EXPECT_EQ(seen->write_log, 27);
    EXPECT_EQ(seen->format_log, 27);
    // One record from each of the four calls, the two fatal ones included.
    EXPECT_EQ(sandbox.receiver()->records().size(), 4u);
  } else {
    // With neither a daemon nor standard error there is nowhere left to write, and the caller is
    // told so by -1.
    EXPECT_EQ(seen->write_log, -1);
    EXPECT_EQ(seen->format_log, -1);
  }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, LogWriterClosedStderr,
                         testing::Values(Daemon::kListening, Daemon::kAbsent),
                         [](const auto& info) { return std::string(daemon_name(info.param)); });

// --- Signals -----------------------------------------------------------------------

void ignore_signal(int) {}

// Sends sig to target as fast as it can until stopped.
class SignalStorm {
 public:
  // The target thread has to live until the destructor returns, as signals are sent to it until
  // then. Both tests pass pthread_self() and end the storm with an inner block.
  SignalStorm(pthread_t target, int sig, bool pace) : target_(target), sig_(sig) {
    // Started in the constructor's body, when stop_ and sent_ already have their initial values,
    // since the new thread reads both at once.
    thread_ = std::thread([this, pace] {
      while (!stop_.load(std::memory_order_relaxed)) {
        pthread_kill(target_, sig_);
        ++sent_;
        // The pause is 20 microseconds. A handler that makes several system calls itself could
        // otherwise take up nearly all of the target's time and leave its main loop crawling.
        if (pace) {
          timespec pause{0, 20'000};
          nanosleep(&pause, nullptr);
        }
      }
    });
    // Under load the storm's thread may not run before a short loop of calls
    // is over, which then meets no signal at all: the storm is on once its
    // first signal is out.
    while (sent_.load() == 0) std::this_thread::yield();
  }
  // The flag has to be set before the join, which would otherwise wait for a loop that does not
  // end. Once this returns, no further signal is sent.
  ~SignalStorm() {
    stop_ = true;
    thread_.join();
  }
  uint64_t sent() const { return sent_; }

 private:
  pthread_t target_;
  int sig_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

struct StormSeen {
  int bad_results;
  uint64_t signals;
};

TEST(LogWriterSignals, StormWithoutRestartDeliversEveryRecordWholeExactlyOnce) {
  const int kRecords = scaled(3000);
  logdw::MemoryFile err;
  logdw::Shared<StormSeen> seen;
  LOGDW_START_OR_SKIP(sandbox, options_for(Daemon::kListening, err), [&] {
    struct sigaction action {};
    action.sa_handler = ignore_signal;  // and no SA_RESTART: calls fail with EINTR
    // Has to come before the storm starts, because the default action of SIGUSR1 ends the process.
    sigaction(SIGUSR1, &action, nullptr);
    {
      SignalStorm storm(pthread_self(), SIGUSR1, false);
      for (int i = 0; i < kRecords; ++i) {
        // Tag "storm" has 5 bytes and "record 00042" has 12, so each record comes to 31.
        if (async_safe_format_log(ANDROID_LOG_INFO, "storm", "record %05d", i) != 5 + 12 + 14) {
          ++seen->bad_results;
        }
      }
      seen->signals = storm.sent();
    }
    return 0;
  });
  expect_clean_exit(sandbox);
  EXPECT_EQ(seen->bad_results, 0);
  // Without a signal the run would prove nothing about interrupted calls.
  EXPECT_GT(seen->signals, 0u);
  // An interrupted call mistaken for a missing daemon would leave a fallback line here.
  EXPECT_EQ(err.contents(), "");
  // One counter for each number sent: 0 at the end means a lost record, 2 one that was sent again
  // after it had already gone out. Order does not matter.
  std::vector<int> count(kRecords, 0);
  for (const Record& r : sandbox.receiver()->records()) {
    int n = -1;
    ASSERT_EQ(r.message.size(), 12u) << r.message;
    ASSERT_EQ(sscanf(r.message.c_str(), "record %05d", &n), 1) << r.message;
    ASSERT_TRUE(n >= 0 && n < kRecords) << r.message;
    ++count[n];
  }
  for (int i = 0; i < kRecords; ++i) EXPECT_EQ(count[i], 1) << "record " << i;
}

std::atomic<int> handler_records{0};
std::atomic<int> handler_failures{0};

// Runs on the thread it interrupts, possibly in the middle of that thread's own logging or
// allocation, so it uses only atomics and the function under test.
void log_from_handler(int) {
  const int saved = errno;
  // Taking the number before the send gives every record its own, which is how the parent tells a
  // repeated record from a new one.
  const int n = handler_records.fetch_add(1, std::memory_order_relaxed);
  // "handler 000012 whole" has 7 + 1 + 6 + 1 + 5 = 20 bytes; with the tag's 7 and the 14 of
  // framing that makes 41.
  if (async_safe_format_log(ANDROID_LOG_INFO, "handler", "handler %06d %s", n, "whole") !=
      7 + 20 + 14) {
    handler_failures.fetch_add(1, std::memory_order_relaxed);
  }
  // The interrupted code may be about to read errno, so a change left behind by the logging call
  // counts as a failure.
  if (errno != saved) handler_failures.fetch_add(1, std::memory_order_relaxed);
}

struct HandlerSeen {
  int main_records;
  int main_failures;
  int handler_records;
  int handler_failures;
};

// Touches the heap in a way the optimiser cannot drop.
[[gnu::noinline]] void churn_heap(int i) {
  // The volatile pointer keeps the compiler from removing the malloc and free pair. Sizes run from
  // 16 to 16 + 6 * 64 = 400 bytes.
  void* volatile block = malloc(16 + (i % 7) * 64);
  static_cast<char*>(block)[0] = 1;
  free(block);
  // From 40 to 89 characters, too long for the usual inline buffer of std::string, so this
  // allocates as well.
  std::string text(static_cast<size_t>(40 + i % 50), 'h');
  asm volatile("" : : "r"(text.data()) : "memory");
}

// A signal can arrive while malloc holds its lock. If logging allocated too, the handler would
// wait for a lock owned by the very thread it interrupted, and the child would hang until
// expect_clean_exit gives up on it.
TEST(LogWriterSignals, HandlerThatLogsWhileMainThreadAllocatesNeverDeadlocks) {
  const int kIterations = scaled(3000);
  logdw::MemoryFile err;
  logdw::Shared<HandlerSeen> seen;
  LOGDW_START_OR_SKIP(sandbox, options_for(Daemon::kListening, err), [&] {
    struct sigaction action {};
    action.sa_handler = log_from_handler;
    sigaction(SIGUSR2, &action, nullptr);
    {
      SignalStorm storm(pthread_self(), SIGUSR2, true);
      for (int i = 0; i < kIterations; ++i) {
        churn_heap(i);
        char line[64];
        // The text is not looked at; the call gives signals a chance to land inside the formatter
        // while the handler enters it again.
        async_safe_format_buffer(line, sizeof(line), "  %zu: %s+%llu", size_t(i), "main", 16ULL);
        if (async_safe_format_log(ANDROID_LOG_INFO, "main", "main %06d", i) != 4 + 11 + 14) {
          ++seen->main_failures;
        }
        ++seen->main_records;
      }
    }
    // Read after the block has destroyed the storm, when its thread has been joined and sends
    // nothing more.
    seen->handler_records = handler_records.load();
    seen->handler_failures = handler_failures.load();
    return 0;
  });
  expect_clean_exit(sandbox);
  EXPECT_EQ(seen->main_failures, 0);
  EXPECT_EQ(seen->handler_failures, 0);
  EXPECT_GT(seen->handler_records, 0);
  std::set<int> main_seen, handler_seen;
  for (const Record& r : sandbox.receiver()->records()) {
    int n = -1;
    char word[8] = {};
    if (r.tag == "main") {
      ASSERT_EQ(sscanf(r.message.c_str(), "main %06d", &n), 1) << r.message;
      EXPECT_EQ(r.message.size(), 11u) << r.message;
      // insert reports false for a number already in the set, which exposes a duplicate; the size
      // comparisons at the end expose losses.
      EXPECT_TRUE(main_seen.insert(n).second) << "twice: " << r.message;
    } else {
      ASSERT_EQ(r.tag, "handler");
      // Both conversions have to succeed, so a record cut before its last word fails. The width of
      // 5 keeps the word and its NUL within the 8 bytes.
      ASSERT_EQ(sscanf(r.message.c_str(), "handler %06d %5s", &n, word), 2) << r.message;
      EXPECT_EQ(r.message.size(), 20u) << r.message;
      EXPECT_TRUE(handler_seen.insert(n).second) << "twice: " << r.message;
    }
  }
  EXPECT_EQ(main_seen.size(), static_cast<size_t>(seen->main_records));
  EXPECT_EQ(handler_seen.size(), static_cast<size_t>(seen->handler_records));
}

// --- No heap ---------------------------------------------------------------------

struct AllocationSeen {
  // One slot for each entry of kFunctionNames, in the same order; a new function needs a place in
  // both.
  uint64_t calls[5];
  uint64_t guard_self_test;
};

const char* const kFunctionNames[] = {"async_safe_write_log", "async_safe_format_log",
                                      "async_safe_format_log_va_list", "async_safe_fatal_va_list",
                                      "async_safe_fatal_no_abort"};

class LogWriterHeap : public testing::TestWithParam<Daemon> {};

TEST_P(LogWriterHeap, NoFunctionAllocates) {
  logdw::MemoryFile err;
  logdw::Shared<AllocationSeen> seen;
  LOGDW_START_OR_SKIP(sandbox, options_for(GetParam(), err), [&] {
    {
      alloc_guard::ThreadAllocationCounter counter;
      // Shows that the counter works at all: with a guard that saw nothing, the zeros expected
      // below would pass for the wrong reason. The volatile pointer keeps the allocation from
      // being optimised away.
      void* volatile block = malloc(32);  // the guard must see this one
      free(block);
      seen->guard_self_test = counter.calls();
    }
    // Gives %m a real error to describe in the calls below, so that looking up its text is covered
    // too.
    errno = ENOENT;
    uint64_t* calls = seen->calls;
    {
      alloc_guard::ThreadAllocationCounter counter;
      async_safe_write_log(ANDROID_LOG_INFO, "heap", "write_log");
      calls[0] = counter.calls();
    }
    {
      alloc_guard::ThreadAllocationCounter counter;
      // Mixes a string, a negative number, the error text, a pointer and a value beyond 32 bits,
      // so that several conversion paths are watched for allocations.
      async_safe_format_log(ANDROID_LOG_ERROR, "heap", "%s %d %m %p %llx", "format_log", -1,
                            static_cast<void*>(calls), 1ULL << 40);
      calls[1] = counter.calls();
    }
    {
      alloc_guard::ThreadAllocationCounter counter;
      format_log_through_va_list("%s %zu %m", "va_list", size_t{3});
      calls[2] = counter.calls();
    }
    {
      alloc_guard::ThreadAllocationCounter counter;
      // The count is read straight after the call in each block, before anything else can add to
      // it.
      fatal_with_prefix("prefix", "%s %m", "fatal_va_list");
      calls[3] = counter.calls();
    }
    {
      alloc_guard::ThreadAllocationCounter counter;
      async_safe_fatal_no_abort("%s %m", "fatal_no_abort");
      calls[4] = counter.calls();
    }
    return 0;
  });
  expect_clean_exit(sandbox);
  EXPECT_GE(seen->guard_self_test, 1u) << "the allocation guard does not see allocations";
  for (size_t i = 0; i < std::size(kFunctionNames); ++i) {
    EXPECT_EQ(seen->calls[i], 0u) << kFunctionNames[i] << " touched the heap";
  }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, LogWriterHeap,
                         testing::Values(Daemon::kListening, Daemon::kAbsent),
                         [](const auto& info) { return std::string(daemon_name(info.param)); });

}  // namespace
