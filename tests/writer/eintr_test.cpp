// Which system calls of the writer are retried, and which failures end a
// record: this binary interposes the C library's syscall, connect and writev
// (the executable's definitions come first in symbol lookup, so the library's
// calls land here), fails a chosen one a given number of times, and counts
// every call and what it was given. The writer then runs against the
// sandbox's daemon socket.
#include <async_safe/log.h>
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "logdw.h"
#include "logdw_gtest.h"

namespace {

enum Call { kSocket, kConnect, kSend, kStderrWrite, kClose, kAbortMessage, kCallCount };

// Lives in the sandbox child's own memory: armed there, read there.
struct Injection {
  bool armed = false;
  Call call = kSocket;
  int failures = 0;  // how many calls of `call` fail before the real one runs
  int error = 0;
  int calls[kCallCount] = {};
  Call order[32];  // every call, in the order made
  int order_length = 0;
  char abort_message[2048] = {};
  long socket_arguments[3] = {};  // of the last socket system call
  socklen_t address_length = 0;   // of the last connect
  sockaddr_un address = {};
};
Injection injection;

bool inject(Call call) {
  if (!injection.armed) return false;
  ++injection.calls[call];
  if (injection.order_length < 32) injection.order[injection.order_length++] = call;
  if (injection.call != call || injection.failures == 0) return false;
  --injection.failures;
  errno = injection.error;
  return true;
}

template <typename Function>
Function* next_definition(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) abort();
  return reinterpret_cast<Function*>(symbol);
}

}  // namespace

// Exported from the executable, or the library would bind to the C library's.
#define INTERPOSED extern "C" __attribute__((visibility("default")))

INTERPOSED long syscall(long number, ...) {
  static auto* real = next_definition<long(long, ...)>("syscall");
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& arg : a) arg = va_arg(args, long);
  va_end(args);
  if (number == SYS_socket && injection.armed) {
    std::copy(a, a + 3, injection.socket_arguments);
    if (inject(kSocket)) return -1;
  }
  if (number == SYS_close) inject(kClose);
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

INTERPOSED int connect(int fd, const sockaddr* address, socklen_t length) {
  static auto* real = next_definition<int(int, const sockaddr*, socklen_t)>("connect");
  if (injection.armed) {
    injection.address_length = length;
    memcpy(&injection.address, address, std::min<size_t>(length, sizeof(injection.address)));
  }
  if (inject(kConnect)) return -1;
  return real(fd, address, length);
}

INTERPOSED ssize_t writev(int fd, const iovec* pieces, int count) {
  static auto* real = next_definition<ssize_t(int, const iovec*, int)>("writev");
  if (inject(fd == STDERR_FILENO ? kStderrWrite : kSend)) return -1;
  return real(fd, pieces, count);
}

// Where the C library has no abort message, the library's weak reference finds
// this one instead, so the test can see what it is given and when.
INTERPOSED void android_set_abort_message(const char* message) {
  inject(kAbortMessage);
  strncpy(injection.abort_message, message, sizeof(injection.abort_message) - 1);
}

namespace {

using logdw::Sandbox;
using Daemon = Sandbox::Daemon;

enum class Action { kWriteLog, kFatal };

struct FaultCase {
  const char* name;
  Action action;
  Daemon daemon;
  Call call;
  int failures;
  int error;
  // What must come of it.
  int result;  // of async_safe_write_log; unused for kFatal
  size_t records;
  const char* stderr_text;
  int calls;   // of `call`, the failing ones included
  int closes;  // sockets closed through syscall(SYS_close)
};

constexpr int kRecordSize = 10 + 3 + 14;
constexpr int kLineSize = 10 + 3 + 3;

const FaultCase kCases[] = {
    // EINTR: the same call again, until it goes through; the record arrives once.
    {"SocketInterrupted", Action::kWriteLog, Daemon::kListening, kSocket, 3, EINTR, kRecordSize, 1, "", 4, 1},
    {"ConnectInterrupted", Action::kWriteLog, Daemon::kListening, kConnect, 3, EINTR, kRecordSize, 1, "", 4, 1},
    {"SendInterrupted", Action::kWriteLog, Daemon::kListening, kSend, 3, EINTR, kRecordSize, 1, "", 4, 1},
    {"FallbackInterrupted", Action::kWriteLog, Daemon::kAbsent, kStderrWrite, 3, EINTR, kLineSize, 0,
     "0123456789: abc\n", 4, 1},
    {"FatalLineInterrupted", Action::kFatal, Daemon::kListening, kStderrWrite, 2, EINTR, 0, 1,
     "fatal 7\n", 3, 1},
    // Other failures: no retry.
    {"SocketFails", Action::kWriteLog, Daemon::kListening, kSocket, 1, EMFILE, kLineSize, 0,
     "0123456789: abc\n", 1, 0},
    {"ConnectFails", Action::kWriteLog, Daemon::kListening, kConnect, 1, ECONNREFUSED, kLineSize, 0,
     "0123456789: abc\n", 1, 1},
    {"SendFails", Action::kWriteLog, Daemon::kListening, kSend, 1, EAGAIN, -1, 0, "", 1, 1},
    {"FallbackFails", Action::kWriteLog, Daemon::kAbsent, kStderrWrite, 1, EIO, -1, 0, "", 1, 1},
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

struct Seen {
  int result;
  int calls[kCallCount];
};

class LogWriterSystemCalls : public testing::TestWithParam<FaultCase> {};

TEST_P(LogWriterSystemCalls, RetriesOnlyEintrAndClosesEverySocket) {
  const FaultCase& c = GetParam();
  logdw::MemoryFile err;
  Sandbox::Options options;
  options.daemon = c.daemon;
  options.stderr_fd = err.fd();
  logdw::Shared<Seen> seen;
  LOGDW_START_OR_SKIP(sandbox, options, [&] {
    injection.call = c.call;
    injection.failures = c.failures;
    injection.error = c.error;
    injection.armed = true;
    if (c.action == Action::kWriteLog) {
      seen->result = async_safe_write_log(ANDROID_LOG_INFO, "0123456789", "abc");
    } else {
      async_safe_fatal_no_abort("fatal %d", 7);
    }
    injection.armed = false;
    for (int i = 0; i < kCallCount; ++i) seen->calls[i] = injection.calls[i];
    return 0;
  });
  const int status = sandbox.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (c.action == Action::kWriteLog) {
    EXPECT_EQ(seen->result, c.result);
  }
  EXPECT_EQ(sandbox.receiver() ? sandbox.receiver()->records().size() : 0u, c.records);
  EXPECT_EQ(err.contents(), c.stderr_text);
  EXPECT_EQ(seen->calls[c.call], c.calls);
  EXPECT_EQ(seen->calls[kClose], c.closes);
  const int sockets_made = seen->calls[kSocket] - (c.call == kSocket ? c.failures : 0);
  EXPECT_EQ(sockets_made, c.closes) << "every socket made is closed, once";
}

INSTANTIATE_TEST_SUITE_P(Faults, LogWriterSystemCalls, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

struct FatalSeen {
  Call order[32];
  int order_length;
  char abort_message[2048];
};

TEST(LogWriterFatalOrder, StandardErrorThenCrashLogThenAbortMessage) {
  logdw::MemoryFile err;
  Sandbox::Options options;
  options.stderr_fd = err.fd();
  logdw::Shared<FatalSeen> seen;
  LOGDW_START_OR_SKIP(sandbox, options, [&] {
    injection.failures = 0;
    injection.armed = true;
    async_safe_fatal_no_abort("boom %d", 1);
    injection.armed = false;
    std::copy(injection.order, injection.order + injection.order_length, seen->order);
    seen->order_length = injection.order_length;
    memcpy(seen->abort_message, injection.abort_message, sizeof(seen->abort_message));
    return 0;
  });
  const int status = sandbox.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::vector<Call> order(seen->order, seen->order + seen->order_length);
  const std::vector<Call> expected = {kStderrWrite, kSocket, kConnect, kSend, kClose, kAbortMessage};
  EXPECT_EQ(order, expected);
  EXPECT_STREQ(seen->abort_message, "boom 1");
  EXPECT_EQ(err.contents(), "boom 1\n");
  const auto records = sandbox.receiver()->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "boom 1");
}

}  // namespace

namespace {

struct SocketSeen {
  long socket_arguments[3];
  socklen_t address_length;
  sockaddr_un address;
};

TEST(LogWriterSocket, NonBlockingCloseOnExecDatagramSocketAndTheWholeAddress) {
  Sandbox::Options options;
  logdw::Shared<SocketSeen> seen;
  LOGDW_START_OR_SKIP(sandbox, options, [&] {
    injection.failures = 0;
    injection.armed = true;
    async_safe_write_log(ANDROID_LOG_INFO, "tag", "message");
    injection.armed = false;
    std::copy(injection.socket_arguments, injection.socket_arguments + 3, seen->socket_arguments);
    seen->address_length = injection.address_length;
    seen->address = injection.address;
    return 0;
  });
  const int status = sandbox.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(seen->socket_arguments[0], AF_UNIX);
  // Never blocks on a busy daemon; never leaks into a program the process execs.
  EXPECT_EQ(seen->socket_arguments[1], SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC);
  EXPECT_EQ(seen->socket_arguments[2], 0);
  EXPECT_EQ(seen->address_length, 110u);
  EXPECT_EQ(seen->address.sun_family, AF_UNIX);
  char expected_path[108] = "/dev/socket/logdw";  // and NULs to the end
  EXPECT_EQ(memcmp(seen->address.sun_path, expected_path, sizeof(expected_path)), 0);
  EXPECT_EQ(sandbox.receiver()->records().size(), 1u);
}

}  // namespace
