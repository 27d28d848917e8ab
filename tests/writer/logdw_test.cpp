// The stand-in daemon itself: a decoder that a wrong datagram cannot fool, a
// sandbox that keeps the machine's /dev out of reach, and the listener tool as
// a person runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "logdw.h"
#include "logdw_gtest.h"

namespace {

using logdw::Sandbox;

// The explicit length of 11 keeps the zero byte in the nanoseconds, which would otherwise end the
// literal after seven bytes. Fields are little-endian: 00 65 cd 1d reads as 0x1dcd6500, or
// 500,000,000. The priority byte is left to header_tail so that a case can omit it.
std::string datagram(const std::string& header_tail, const std::string& rest) {
  // log id 4, tid 0x1234, 0x01020304 s, 500'000'000 ns, then the caller's bytes
  return std::string("\x04\x34\x12\x04\x03\x02\x01\x00\x65\xcd\x1d", 11) + header_tail + rest;
}

TEST(LogdwDecode, KnownAnswer) {
  const std::string bytes = datagram("\x07", std::string("tag\0msg\0", 8));
  std::string reason;
  const auto record = logdw::decode(bytes.data(), bytes.size(), &reason);
  ASSERT_TRUE(record) << reason;
  EXPECT_EQ(record->log_id, 4);
  EXPECT_EQ(record->tid, 0x1234);
  EXPECT_EQ(record->seconds, 0x01020304u);
  EXPECT_EQ(record->nanoseconds, 500'000'000u);
  EXPECT_EQ(record->priority, 7);
  EXPECT_EQ(record->tag, "tag");
  EXPECT_EQ(record->message, "msg");
  // 11 header bytes, 1 priority byte, and 8 bytes of tag and message with their NULs.
  EXPECT_EQ(record->size, 20u);
  EXPECT_EQ(record->bytes, bytes);
}

struct BadDatagram {
  const char* name;
  std::string bytes;
};

// GoogleTest picks up this overload and prints the case name in failures instead of a dump of the
// object's bytes.
void PrintTo(const BadDatagram& bad, std::ostream* out) { *out << bad.name; }

class LogdwDecodeRejects : public testing::TestWithParam<BadDatagram> {};

TEST_P(LogdwDecodeRejects, MalformedDatagramWithAReason) {
  const std::string& bytes = GetParam().bytes;
  std::string reason;
  EXPECT_FALSE(logdw::decode(bytes.data(), bytes.size(), &reason));
  EXPECT_FALSE(reason.empty());
}

// HeaderOnly stops after 11 bytes, before the priority. NoMessage and MessageWithoutNul pass
// lengths 4 and 7, which leave out the literal's own final NUL; BytesAfterMessage has a stray x
// behind a complete tag and message. The lambda supplies test names, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Layout, LogdwDecodeRejects,
    testing::Values(BadDatagram{"Empty", ""}, BadDatagram{"HeaderOnly", datagram("", "")},
                    BadDatagram{"NoNuls", datagram("\x04", "tagmsg")},
                    BadDatagram{"NoMessage", datagram("\x04", std::string("tag\0", 4))},
                    BadDatagram{"MessageWithoutNul", datagram("\x04", std::string("tag\0msg", 7))},
                    BadDatagram{"BytesAfterMessage", datagram("\x04", std::string("t\0m\0x", 5))},
                    BadDatagram{"NanosecondsOutOfRange",
                                std::string("\0\0\0\0\0\0\0\x00\xca\x9a\x3b\x04t\0m\0", 17)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogdwReceiver, ReportsMalformedDatagramsAndKeepsReceiving) {
  // The body runs in a child process, so the count must live in memory that both processes see; a
  // plain captured int would stay 0 in the parent.
  logdw::Shared<int> sent;
  LOGDW_START_OR_SKIP(sandbox, Sandbox::Options{}, [&] {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, logdw::kSocketPath);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 1;
    const std::string good = datagram("\x04", std::string("tag\0good\0", 9));
    const std::string pieces[] = {"", "x", datagram("\x04", "no nul"), good,
                                  std::string(300 * 1024, 'z')};
    for (const std::string& piece : pieces) {
      // A datagram that the kernel refuses is just not counted. The empty one does count, because
      // send returns 0, its full size.
      if (send(fd, piece.data(), piece.size(), 0) == static_cast<ssize_t>(piece.size())) ++*sent;
    }
    return 0;
  });
  const int status = sandbox.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto records = sandbox.receiver()->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "good");
  EXPECT_GT(records[0].pid, 0) << "the sender's pid comes from the kernel";
  // Whatever the kernel let through (a 300 KiB datagram may exceed its limit)
  // came out as malformed, not as a crash or a record.
  EXPECT_EQ(sandbox.receiver()->malformed().size(), static_cast<size_t>(*sent) - 1);
  // The four small datagrams must get through. With the large one refused, sent is 4 and three
  // malformed reports are expected; with it accepted, 5 and four.
  EXPECT_GE(*sent, 4);
}

// Filled in by the child and checked by the parent, because a GoogleTest failure recorded in the
// child would not reach the parent's result.
struct SandboxSeen {
  uid_t uid;
  gid_t gid;
  bool null_works;
  bool socket_is_socket;
  bool host_dev_hidden;
};

TEST(LogdwSandbox, ChildSeesItsOwnDevWithTheSameIdsAndTheHostIsUntouched) {
  struct stat host_dev_before;
  ASSERT_EQ(stat("/dev", &host_dev_before), 0);
  // The machine may already have a socket at this path, so the test compares before and after
  // instead of demanding that none exists.
  const bool host_had_socket = access(logdw::kSocketPath, F_OK) == 0;
  logdw::Shared<SandboxSeen> seen;
  LOGDW_START_OR_SKIP(sandbox, Sandbox::Options{}, [&] {
    seen->uid = getuid();
    seen->gid = getgid();
    const int fd = open("/dev/null", O_WRONLY);
    seen->null_works = fd >= 0 && write(fd, "x", 1) == 1;
    struct stat socket_stat, dev_stat;
    seen->socket_is_socket = stat(logdw::kSocketPath, &socket_stat) == 0 && S_ISSOCK(socket_stat.st_mode);
    // A different device number shows that the child's /dev is not the filesystem the parent saw
    // before the start.
    seen->host_dev_hidden = stat("/dev", &dev_stat) == 0 && dev_stat.st_dev != host_dev_before.st_dev;
    return 0;
  });
  const int status = sandbox.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(seen->uid, getuid());
  EXPECT_EQ(seen->gid, getgid());
  EXPECT_TRUE(seen->null_works);
  EXPECT_TRUE(seen->socket_is_socket);
  EXPECT_TRUE(seen->host_dev_hidden);
  EXPECT_EQ(access(logdw::kSocketPath, F_OK) == 0, host_had_socket) << "the host's /dev changed";
}

// A program run as it would run outside, the way stacktally-run runs one.
Sandbox::Options program_options(int stdout_fd) {
  Sandbox::Options options;
  options.network = Sandbox::Network::kHost;
  options.host_devices = true;
  options.always_user_namespace = true;
  options.drain = false;
  options.stdout_fd = stdout_fd;
  return options;
}

// An empty list gives an empty mask, so a program started with signals({}) has no signal blocked.
sigset_t signals(std::initializer_list<int> numbers) {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : numbers) sigaddset(&set, number);
  return set;
}

// The link text identifies the namespace, so two processes share it when their texts match.
// readlink writes no terminator, hence the length taken from n; a failure gives an empty string.
std::string own_namespace(const char* kind) {
  char link[64] = {};
  const ssize_t n = readlink((std::string("/proc/self/ns/") + kind).c_str(), link, sizeof(link) - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

TEST(LogdwExec, ProgramKeepsTheHostsNetworkAndItsSocketTakesABurst) {
  logdw::MemoryFile out;
  // The shell prints its namespace, then exec lets sleep take over the same process, so the pid
  // stays alive for the socket part of the test.
  auto started = Sandbox::exec(program_options(out.fd()),
                               {"/bin/sh",
                                {"sh", "-c", "readlink /proc/self/ns/net; exec sleep 60"},
                                {"PATH=/usr/bin:/bin"},
                                signals({})});
  if (started.status == Sandbox::Status::kUnavailable) GTEST_SKIP() << started.error;
  ASSERT_TRUE(started.sandbox) << started.error;
  ASSERT_EQ(started.exec_error, 0) << strerror(started.exec_error);
  std::string text;
  // Polls for about 10 seconds at most (1000 times 10 ms); the newline tells that the line is
  // complete.
  for (int i = 0; i < 1000 && text.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = out.contents();
  }
  EXPECT_EQ(text, own_namespace("net") + "\n");

  // Nobody reads the socket: a queue of the host's default length (10) would
  // refuse the burst. The path exists only in the child's mount namespace.
  const logdw::UniqueFd daemon = started.sandbox->take_socket();
  ASSERT_TRUE(daemon);
  // Non-blocking, so that a full queue makes send fail at once instead of hanging the test.
  const logdw::UniqueFd sender(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // /proc/PID/root leads into that process's own view of the filesystem, so this path works only
  // while the program is alive.
  snprintf(address.sun_path, sizeof(address.sun_path), "/proc/%d/root%s",
           static_cast<int>(started.sandbox->pid()), logdw::kSocketPath);
  ASSERT_EQ(connect(sender.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
      << strerror(errno);
  int sent = 0;
  while (sent < 100 && send(sender.get(), "x", 1, 0) == 1) ++sent;
  EXPECT_EQ(sent, 100) << "the queue refused datagram " << sent + 1 << ": " << strerror(errno);
}

struct ExecCase {
  const char* name;
  Sandbox::Program program;
  std::string output;
  int exec_error;
};

void PrintTo(const ExecCase& c, std::ostream* out) { *out << c.name; }

class LogdwExecRuns : public testing::TestWithParam<ExecCase> {};

TEST_P(LogdwExecRuns, ThePathWithItsArgvEnvironmentAndSignalMaskOrSaysWhyNot) {
  logdw::MemoryFile out;
  auto started = Sandbox::exec(program_options(out.fd()), GetParam().program);
  if (started.status == Sandbox::Status::kUnavailable) GTEST_SKIP() << started.error;
  ASSERT_TRUE(started.sandbox) << started.error;
  EXPECT_EQ(started.exec_error, GetParam().exec_error) << strerror(started.exec_error);
  const int status = started.sandbox->wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // When exec fails the child still exits normally, with 127, the status that shells use for a
  // command not found.
  EXPECT_EQ(WEXITSTATUS(status), GetParam().exec_error != 0 ? 127 : 0);
  EXPECT_EQ(out.contents(), GetParam().output);
}

// Signal n is bit n - 1, so 0x200 + 0x4000 gives the 4200 that grep prints; the mask survives both
// the exec of env and its exec of grep. Without arguments env prints its whole environment, so an
// inherited variable would show up as an extra line.
INSTANTIATE_TEST_SUITE_P(
    Program, LogdwExecRuns,
    testing::Values(
        // SIGUSR1 (10) and SIGTERM (15) are bits 9 and 14.
        ExecCase{"ArgvAndSignalMask",
                 {"/usr/bin/env", {"env", "grep", "SigBlk", "/proc/self/status"},
                  {"PATH=/usr/bin:/bin"}, signals({SIGUSR1, SIGTERM})},
                 "SigBlk:\t0000000000004200\n", 0},
        ExecCase{"ExactlyItsEnvironment",
                 {"/usr/bin/env", {"env"}, {"A=1", "B=two words"}, signals({})},
                 "A=1\nB=two words\n", 0},
        ExecCase{"MissingProgram",
                 {"/nonexistent/program", {"program"}, {}, signals({})}, "", ENOENT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogdwExec, WithoutNamespacesRunsAnywayAndSaysWhy) {
  logdw::MemoryFile out;
  Sandbox::Options options = program_options(out.fd());
  options.namespaces = false;
  options.run_unsandboxed = true;
  auto started = Sandbox::exec(options, {"/usr/bin/env", {"env"}, {"A=1"}, signals({})});
  ASSERT_TRUE(started.sandbox) << started.error;
  EXPECT_EQ(started.sandbox->why_unsandboxed(), "not asked for");
  // Without a sandbox there is no private socket to hand over, so the descriptor comes back empty.
  EXPECT_FALSE(started.sandbox->take_socket());
  const int status = started.sandbox->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out.contents(), "A=1\n");
}

TEST(LogdwListen, PrintsEveryRecordTheWayLogcatDoes) {
  logdw::MemoryFile out;
  Sandbox::Options options;
  options.daemon = Sandbox::Daemon::kAbsent;  // the tool makes its own sandbox inside
  options.stdout_fd = out.fd();
  LOGDW_START_OR_SKIP(sandbox, options, [&] {
    return logdw::exec_program({LOGDW_LISTEN_PATH, "--", LOG_SOME_RECORDS_PATH});
  });
  const int status = sandbox.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // A 3 cannot be mistaken for the tool's own failures: 125 when its sandbox does not start, 2 for
  // wrong usage.
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the tool passes the program's exit status on";
  const std::string text = out.contents();
  // "MM-DD HH:MM:SS.mmm  PID   TID P tag     : message"
  const char* const expected[] = {" I stacktally: stacktally initialized\n",
                                  " E stacktally: two\n", " E stacktally: lines\n",
                                  " F libc    : fatal 42\n"};
  size_t at = 0;
  for (const char* line : expected) {
    // Searching on from the last match enforces the order but lets other lines lie between.
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing, in order: \"" << line << "\" in:\n" << text;
    at = found;
  }
  EXPECT_NE(text.find("log-some-records: plain stdout\n"), std::string::npos) << text;
}

}  // namespace
