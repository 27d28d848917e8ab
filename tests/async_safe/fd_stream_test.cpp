// The descriptor stream: each piece goes straight to the descriptor, a failing
// write loses only its own piece, and interrupted writes are resumed without
// losing or repeating a byte.
#include <async_safe/log.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "format_args.h"

namespace {

using format_test::Arg;
using format_test::with_arg;

[[gnu::noinline]] int format_to(int fd, const char* format, const Arg& arg) {
  return with_arg(arg, [&](auto... value) { return async_safe_format_fd(fd, format, value...); });
}

struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    close_write();
    if (fds[0] >= 0) close(fds[0]);
  }
  void close_write() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  // Everything written so far; the write end must be closed.
  std::string drain() {
    std::string all;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof(chunk))) > 0) all.append(chunk, static_cast<size_t>(n));
    return all;
  }
  int fds[2] = {-1, -1};
};

TEST(DescriptorStream, WritesTheWholeOutputToAPipe) {
  struct Row {
    const char* format;
    Arg arg;
    const char* expected;
  };
  const Row rows[] = {
      {"plain text", {}, "plain text"},
      {"[%-6s|]", "ab", "[ab    |]"},
      {"%#x|%%", 0xbeef, "0xbeef|%"},
      {"fd %05d\n", -42, "fd 00-42\n"},
      {"%20s!", "abc", "                 abc!"},
      {"%c", 0, ""},
      {"50%", {}, "50%"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format);
    Pipe pipe;
    char reference[128];
    const int expected_length = with_arg(row.arg, [&](auto... value) {
      return async_safe_format_buffer(reference, sizeof(reference), row.format, value...);
    });
    EXPECT_EQ(format_to(pipe.fds[1], row.format, row.arg), expected_length);
    pipe.close_write();
    const std::string written = pipe.drain();
    EXPECT_EQ(written, row.expected);
    EXPECT_EQ(written, reference);  // both streams format alike
  }
}

TEST(DescriptorStream, OnAClosedDescriptorCountsEverythingAndLeavesEbadf) {
  Pipe pipe;
  const int closed = pipe.fds[1];
  pipe.close_write();
  errno = 0;
  EXPECT_EQ(async_safe_format_fd(closed, "fd %d is gone\n", closed),
            static_cast<int>(strlen("fd  is gone\n") + std::to_string(closed).size()));
  EXPECT_EQ(errno, EBADF);
  // errno is read when the directive is reached, after the failing write of
  // the text before it: the description is EBADF's, not that of errno 0.
  errno = 0;
  EXPECT_EQ(async_safe_format_fd(closed, "x%m"),
            static_cast<int>(1 + strlen("Bad file descriptor")));
}

// A datagram socket keeps each write as one message, so the pieces the
// engine emits can be read back one by one.
class Pieces : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  std::vector<std::string> received() {
    std::vector<std::string> messages;
    std::vector<char> message(1 << 16);
    ssize_t n;
    while ((n = recv(fds_[0], message.data(), message.size(), MSG_DONTWAIT)) >= 0) {
      messages.emplace_back(message.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(errno, EAGAIN);
    return messages;
  }
  int fds_[2];
};

TEST_F(Pieces, EachPieceIsOneWriteAndFillComesInBlocksOfAtMostEight) {
  const std::string blanks8(8, ' ');
  struct Row {
    const char* format;
    Arg arg;
    std::vector<std::string> pieces;
  };
  const Row rows[] = {
      {"%20s", "abc", {blanks8, blanks8, " ", "abc"}},
      {"<%-20s>", "abc", {"<", "abc", blanks8, blanks8, " ", ">"}},
      {"%-016d|", 7, {"7", "00000000", "0000000", "|"}},
      {"%8c", 'x', {"       ", "x"}},
      {"%9c", 'x', {blanks8, "x"}},
      // empty pieces are never written
      {"a%sb", "", {"a", "b"}},
      {"%3c", 0, {"   "}},
      {"lit%%eral", {}, {"lit", "%", "eral"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format);
    format_to(fds_[1], row.format, row.arg);
    EXPECT_EQ(received(), row.pieces);
  }
}

// A piece larger than the socket's send buffer cannot be sent as one message
// (EMSGSIZE); that piece is lost, the ones after it still go out.
TEST_F(Pieces, AFailingWriteLosesOnlyItsOwnPiece) {
  const std::string huge(1 << 22, 'h');
  errno = 0;
  EXPECT_EQ(async_safe_format_fd(fds_[1], "before%safter", huge.c_str()),
            static_cast<int>(huge.size() + 11));
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(received(), (std::vector<std::string>{"before", "after"}));
}

std::atomic<unsigned> interruptions{0};
void count_interruption(int) { interruptions.fetch_add(1, std::memory_order_relaxed); }

// A large output into a small pipe that a slow reader drains, while another
// thread keeps interrupting the writer with a signal whose handler does not
// restart system calls: blocked writes come back with EINTR or short, and
// every byte must still arrive exactly once and in order.
TEST(DescriptorStream, SurvivesASignalStormWithoutLosingOrRepeatingBytes) {
  constexpr size_t kTextSize = STACKTALLY_SLOW_TARGET ? 48 << 10 : 768 << 10;
  constexpr int kFill = STACKTALLY_SLOW_TARGET ? 2000 : 40000;
  std::string text(kTextSize, '\0');
  uint32_t state = 12345;
  for (char& c : text) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>('a' + (state >> 16) % 26);
  }
  const std::string tail = "|tail";
  const std::string expected = text + "7" + std::string(kFill - 1, '0') + tail + text;

  struct sigaction action {};
  action.sa_handler = count_interruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: blocked writes fail with EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  Pipe pipe;
  fcntl(pipe.fds[1], F_SETPIPE_SZ, 4096);
  const int read_end = pipe.fds[0];
  std::string received;
  std::thread reader([&] {
    char chunk[1000];
    ssize_t n;
    const timespec pause{0, 20 * 1000};
    while ((n = read(read_end, chunk, sizeof(chunk))) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      received.append(chunk, static_cast<size_t>(n));
      nanosleep(&pause, nullptr);
    }
  });

  const pthread_t writer = pthread_self();
  std::atomic<bool> done{false};
  interruptions = 0;
  std::thread storm([&] {
    const timespec pause{0, 10 * 1000};
    while (!done.load()) {
      pthread_kill(writer, SIGUSR1);
      nanosleep(&pause, nullptr);
    }
  });

  const std::string format = "%s%-0" + std::to_string(kFill) + "d" + tail + "%s";
  const int result = async_safe_format_fd(pipe.fds[1], format.c_str(), text.c_str(), 7,
                                          text.c_str());
  done = true;
  storm.join();
  pipe.close_write();
  reader.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(result, static_cast<int>(expected.size()));
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "first difference at byte "
                                    << std::mismatch(received.begin(), received.end(),
                                                     expected.begin(), expected.end())
                                               .first -
                                           received.begin();
  // Without interruptions the test would prove nothing.
  EXPECT_GT(interruptions.load(), 20u);
  RecordProperty("interruptions", static_cast<int>(interruptions.load()));
}

}  // namespace
