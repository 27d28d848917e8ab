// A signal handler's open and close under the probe, with the real tracker
// behind it: the handler must not allocate (the tracker's recording does), and
// the descriptors must still be accounted for once the handler is done.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <functional>
#include <string>
#include <thread>

#include <stacktally/stacktally.h>

#include <gtest/gtest.h>

#include "alloc_guard.h"

namespace {

std::function<void()>* g_body = nullptr;
volatile uint64_t g_calls = 0;

void counted() {
  alloc_guard::ThreadAllocationCounter counter;
  (*g_body)();
  g_calls = counter.calls();
}

void on_signal(int) { counted(); }

uint64_t allocations_in_handler(std::function<void()> body) {
  g_body = &body;
  g_calls = ~uint64_t{0};
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  EXPECT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
  EXPECT_EQ(raise(SIGUSR1), 0);
  signal(SIGUSR1, SIG_DFL);
  return g_calls;
}

uint64_t allocations_outside(std::function<void()> body) {
  g_body = &body;
  counted();
  return g_calls;
}

void open_and_close() {
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(close(fd), 0);
}

// Without this, a zero in the handler would prove nothing: the same calls
// outside a handler reach the tracker, whose first recording into a slot
// allocates the slot's array (a number recorded again reuses it, so each call
// here lands on a number the tracker has not recorded before).
TEST(HandlerUnderTheProbe, SameCallsOutsideAHandlerAllocate) {
  static int fresh = 1500;
  const auto open_and_close_fresh = [] {
    const int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    const int number = fresh++;
    ASSERT_EQ(dup2(fd, number), number);
    ASSERT_EQ(close(number), 0);
    ASSERT_EQ(close(fd), 0);
  };
  open_and_close_fresh();  // the first recording may set up more than the rest
  EXPECT_GT(allocations_outside(open_and_close_fresh), 0u);
}

struct HandlerCase {
  const char* name;
  std::function<void()> body;
};

void PrintTo(const HandlerCase& c, std::ostream* os) { *os << c.name; }

int g_made_outside = -1;

class InHandler : public testing::TestWithParam<HandlerCase> {};

TEST_P(InHandler, AllocatesNothing) {
  g_made_outside = open("/dev/zero", O_RDONLY);
  ASSERT_GE(g_made_outside, 0);
  EXPECT_EQ(allocations_in_handler(GetParam().body), 0u);
  close(g_made_outside);  // if the handler closed it, this fails harmlessly
}

INSTANTIATE_TEST_SUITE_P(
    Probe, InHandler,
    testing::Values(
        HandlerCase{"OpenAndClose", open_and_close},
        HandlerCase{"SocketPipeAndDup", [] {
                      int s = socket(AF_UNIX, SOCK_DGRAM, 0);
                      int p[2];
                      ASSERT_EQ(pipe(p), 0);
                      int d = dup(p[0]);
                      int high = dup2(p[1], 3000);
                      ASSERT_EQ(high, 3000);
                      for (int fd : {s, p[0], p[1], d, high}) ASSERT_EQ(close(fd), 0);
                    }},
        // A descriptor recorded outside: its close in the handler must not wait
        // on (or lock) the tracker's slot.
        HandlerCase{"CloseOfADescriptorMadeOutside", [] { ASSERT_EQ(close(g_made_outside), 0); }},
        HandlerCase{"CloseRangeOverRecordedNumbers", [] {
                      int fd = fcntl(g_made_outside, F_DUPFD, 2000);
                      ASSERT_GE(fd, 2000);
                      ASSERT_EQ(close_range(2000, 2100, 0), 0);
                    }}),
    [](const testing::TestParamInfo<HandlerCase>& info) { return info.param.name; });

// What a handler made has no stack, but each dump still accounts for it.
TEST(HandlerUnderTheProbe, DumpNamesWhatHandlersMadeAndLeftOpen) {
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    int made = -1;
    allocations_in_handler([&] { made = open("/dev/null", O_RDONLY); });
    dprintf(err[1], "made %d\n", made);
    _exit(0);  // dumps
  }
  close(err[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(err[0], buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
  close(err[0]);
  waitpid(pid, nullptr, 0);
  size_t at = text.find("made ");
  ASSERT_NE(at, std::string::npos) << text;
  int made = atoi(text.c_str() + at + 5);
  ASSERT_GE(made, 0);
  EXPECT_NE(text.find("fieldprobe: 1 descriptors made inside a signal handler, without a stack: " +
                      std::to_string(made) + "\n"),
            std::string::npos)
      << text;
}

// The slot of a descriptor is held (as a recording in another thread holds
// it) while a handler closes that descriptor: the close must not wait for it.
TEST(HandlerUnderTheProbe, CloseNeverWaitsOnABusySlot) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open("/dev/null", O_RDONLY);
    BtEntry* slot = stack_traces.at(static_cast<uint32_t>(fd));
    if (fd < 0 || slot == nullptr) _exit(2);
    std::atomic<bool> held{false};
    std::thread holder([&] {
      slot->mutex.lock();
      held = true;
      pause();
    });
    while (!held) {
    }
    int result = -1;
    allocations_in_handler([&] { result = close(fd); });
    _exit(result == 0 ? 0 : 1);
  }
  int status = 0;
  for (int waited_ms = 0; waitpid(pid, &status, WNOHANG) != pid; ++waited_ms) {
    if (waited_ms > 20000) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the close in the handler waited on the slot";
    }
    usleep(1000);
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
