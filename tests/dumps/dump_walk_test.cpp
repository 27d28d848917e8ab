// Dumps seen through the standard-error fallback, in-process, where the test
// can stop the dumping thread at a known point: the overflow block appearing in
// the middle of a walk, and a second dump that starts while one runs.
#include <pthread.h>
#include <signal.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dump_expect.h"
#include "stderr_pipe.h"

namespace {

using dump_test::count_of;
using dump_test::put_stack;
using dump_test::Stack;
using dump_test::StderrPipe;

const Stack kTwoFrames = {{"leaf", 4}, {"root", 8}};
const Stack kLateStack = {{"late", 1}, {"root", 8}};

class DumpWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dump_test::logs_to_stderr()) GTEST_SKIP() << "a log daemon listens here; records bypass fd 2";
    // Enough output below 4096 (about 90 bytes a slot) to outlast any pipe buffer
    // many times over, so a dump stalled on the pipe is far from its end.
    for (uint32_t i = 0; i < 4096; ++i) put_stack(i, kTwoFrames);
  }
  void TearDown() override { clear_backtraces(); }
};

TEST_F(DumpWalkTest, BlockPublishedDuringTheWalkIsWalkedUpTo8192) {
  if (stack_traces.overflow.load() != nullptr) {
    GTEST_SKIP() << "the overflow block exists already in this process; run this case alone";
  }
  bool published = false;
  StderrPipe pipe([&](const std::string& text) {
    // The dump is blocked on the pipe, at most a pipe's worth past index 5.
    if (published || text.find("Backtrace for index 5:\n") == std::string::npos) return;
    published = true;
    put_stack(5000, kLateStack);  // the first lookup from 4096 up maps the block
    put_stack(8191, kLateStack);
    put_stack(8192, kLateStack);  // a slot, but beyond every walk
  });
  ASSERT_TRUE(pipe.ok());
  log_all_backtraces();
  const std::string text = pipe.finish();
  ASSERT_TRUE(published);
  EXPECT_EQ(count_of(text, "stacktally: Backtrace for index 5000:\n\n"), 1u);
  EXPECT_EQ(count_of(text, "stacktally: Backtrace for index 8191:\n\n"), 1u);
  EXPECT_EQ(count_of(text, "Backtrace for index 8192"), 0u);
  EXPECT_EQ(count_of(text, "Backtrace for index "), 4096u + 2u);
  // The two late slots share one group of their own.
  EXPECT_EQ(count_of(text, "stacktally: 2 bts allocated by:\n\n"
                           "stacktally:   0: late+1\n\n"),
            1u);
  EXPECT_EQ(count_of(text, "stacktally: 4096 bts allocated by:\n"), 1u);
}

TEST_F(DumpWalkTest, GroupKeepsTheStackItMetWhenItsSlotIsRefilled) {
  const Stack special = {{"special", 5}, {"root", 8}};
  put_stack(5, special);
  bool refilled = false;
  StderrPipe pipe([&](const std::string& text) {
    // Slot 5 is visited and released once slot 6 is being logged.
    if (refilled || text.find("Backtrace for index 6:\n") == std::string::npos) return;
    refilled = true;
    BtEntry* five = stack_traces.at(5);
    std::lock_guard<std::mutex> lock(five->mutex);
    // New storage: the old frames are freed, as a recording frees them.
    std::vector<unwindstack::FrameData> frames(2);
    frames[0].function_name = unwindstack::SharedString::FromImmortal("late");
    frames[1].function_name = unwindstack::SharedString::FromImmortal("root");
    five->frames = std::move(frames);
  });
  ASSERT_TRUE(pipe.ok());
  log_all_backtraces();
  const std::string text = pipe.finish();
  ASSERT_TRUE(refilled);
  EXPECT_EQ(count_of(text, "stacktally: 1 bts allocated by:\n\n"
                           "stacktally:   0: special+5\n\n"
                           "stacktally:   1: root+8\n\n"),
            1u);
  EXPECT_EQ(count_of(text, "late"), 0u);
}

std::atomic<bool> handler_entered{false};
std::atomic<bool> handler_release{false};

void hold_in_handler(int) {
  handler_entered.store(true);
  while (!handler_release.load()) sched_yield();
}

TEST_F(DumpWalkTest, SecondDumpWhileOneRunsIsRefused) {
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = hold_in_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  handler_entered = false;
  handler_release = false;

  std::atomic<bool> first_held{false};
  pthread_t first_thread{};
  std::atomic<bool> first_started{false};
  StderrPipe pipe([&](const std::string& text) {
    if (first_held || !first_started.load() ||
        text.find("Backtrace for index 1:\n") == std::string::npos) {
      return;
    }
    // The first dump is mid-walk and cannot finish while this hook runs;
    // park it in the signal handler so that the pipe can drain for the second.
    pthread_kill(first_thread, SIGUSR1);
    while (!handler_entered.load()) sched_yield();
    first_held = true;
  });
  ASSERT_TRUE(pipe.ok());
  std::thread first([&] {
    first_thread = pthread_self();
    first_started = true;
    log_all_backtraces();
  });
  while (!first_started.load()) sched_yield();
  while (!first_held.load()) sched_yield();
  log_all_backtraces();
  const bool second_returned_while_first_held = !handler_release.load();
  handler_release = true;
  first.join();
  const std::string text = pipe.finish();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_TRUE(second_returned_while_first_held);
  EXPECT_EQ(count_of(text, "stacktally: Backtrace dump already running, skipping\n"), 1u);
  // Exactly one complete dump: every slot once, one group, one summary.
  EXPECT_EQ(count_of(text, "Backtrace for index "), 4096u);
  EXPECT_EQ(count_of(text, "stacktally: 4096 bts allocated by:\n"), 1u);
  EXPECT_EQ(count_of(text, "stacktally: find most common stack, size: 4096, =\n"), 1u);
  // And a dump after both is accepted again.
  StderrPipe again;
  log_all_backtraces();
  EXPECT_EQ(count_of(again.finish(), "find most common stack, size: 4096"), 1u);
}

}  // namespace
