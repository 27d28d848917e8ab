// A dump under load: a full table without one allocator call, on the socket
// path and on the standard-error path, and dumps racing recorders and each
// other (the point of running this under ThreadSanitizer).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "alloc_guard.h"
#include "dump_expect.h"
#include "logdw.h"

namespace {

using dump_test::put_stack;
using dump_test::Stack;

#if DUMPS_SLOW_TARGET
constexpr int kDumpsPerThread = 2;
#else
constexpr int kDumpsPerThread = 8;
#endif

size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

const char* const kDeepNames[] = {"deep0", "deep1", "deep2", "deep3",
                                  "deep4", "deep5", "deep6", "deep7"};

// Every slot a walk visits holds a stack: 64 frames in every 1024th, two
// frames elsewhere, in more distinct stacks than the group table has rows.
void fill_every_slot() {
  for (uint32_t i = 0; i < 8192; ++i) {
    Stack stack;
    if (i % 1024 == 0) {
      for (uint64_t j = 0; j < 64; ++j) stack.push_back({kDeepNames[i / 1024], j});
    } else {
      stack = {{"leaf", i % 300}, {"root", 0}};
    }
    put_stack(i, stack);
  }
}

struct AllocationCounts {
  uint64_t log_all;
  uint64_t dump_to_dir;
};

class DumpNoAllocTest : public ::testing::TestWithParam<logdw::Sandbox::Daemon> {
 protected:
  void TearDown() override { clear_backtraces(); }
};

TEST_P(DumpNoAllocTest, FullTableDumpsWithoutAllocating) {
  fill_every_slot();
  ASSERT_NE(stack_traces.overflow.load(), nullptr);
  char dir_pattern[] = "/tmp/stacktally_noalloc_XXXXXX";
  ASSERT_NE(mkdtemp(dir_pattern), nullptr);
  const std::string dir = dir_pattern;

  logdw::Shared<AllocationCounts> counts;
  logdw::MemoryFile stderr_file;
  std::atomic<size_t> slot_records{0};
  logdw::Sandbox::Options options;
  options.daemon = GetParam();
  options.stderr_fd = stderr_file.fd();
  options.receiver.keep = false;
  options.receiver.on_record = [&](const logdw::Record& r) {
    if (r.message.rfind("Backtrace for index ", 0) == 0) ++slot_records;
  };
  auto started = logdw::Sandbox::start(options, [&] {
    // The child's first dumps: no lazy set-up may hide in them either.
    {
      alloc_guard::ProcessAllocationGuard guard;
      log_all_backtraces();
      counts->log_all = guard.calls();
    }
    {
      alloc_guard::ProcessAllocationGuard guard;
      dump_backtraces(dir.c_str());
      counts->dump_to_dir = guard.calls();
    }
    return 0;
  });
  if (started.status == logdw::Sandbox::Status::kUnavailable) GTEST_SKIP() << started.error;
  ASSERT_TRUE(started.sandbox) << started.error;
  const int status = started.sandbox->wait(std::chrono::seconds(240));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

  EXPECT_EQ(counts->log_all, 0u);
  EXPECT_EQ(counts->dump_to_dir, 0u);
  // The dumps did their whole work: every slot in both walks, 128 blocks.
  const std::string logged = stderr_file.contents();
  if (GetParam() == logdw::Sandbox::Daemon::kListening) {
    EXPECT_EQ(slot_records.load(), 2u * 8192u);
  } else {
    EXPECT_EQ(count_of(logged, "stacktally: Backtrace for index "), 2u * 8192u);
  }
  const std::string file =
      dir + "/track_u" + std::to_string(getuid()) + "_p" + std::to_string(started.sandbox->pid());
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 128 * 20);
  unlink(file.c_str());
  rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Paths, DumpNoAllocTest,
                         ::testing::Values(logdw::Sandbox::Daemon::kListening,
                                           logdw::Sandbox::Daemon::kAbsent),
                         [](const auto& info) {
                           return info.param == logdw::Sandbox::Daemon::kListening
                                      ? std::string("SocketPath")
                                      : std::string("StderrPath");
                         });

// Recorders and two dumping threads at once. Every dump call ends in exactly
// one record, its summary or its refusal, so none may go missing; a deadlock
// is caught by the sandbox's time limit, a data race by the sanitizer's exit
// status.
TEST(DumpRaceTest, DumpsRacingRecordersAndEachOther) {
  char dir_pattern[] = "/tmp/stacktally_race_XXXXXX";
  ASSERT_NE(mkdtemp(dir_pattern), nullptr);
  const std::string dir = dir_pattern;
  std::atomic<size_t> summaries{0};
  std::atomic<size_t> refusals{0};
  logdw::Sandbox::Options options;
  options.receiver.keep = false;
  options.receiver.on_record = [&](const logdw::Record& r) {
    if (r.message.rfind("find most common stack", 0) == 0 ||
        r.message == "failed to find most common stack") {
      ++summaries;
    } else if (r.message == "Backtrace dump already running, skipping") {
      ++refusals;
    }
  };
  auto started = logdw::Sandbox::start(options, [&] {
    std::atomic<bool> stop{false};
    std::atomic<int> warmed_up{0};
    std::atomic<int> parked{0};
    std::vector<std::thread> recorders;
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      recorders.emplace_back([&stop, &warmed_up, &parked, seed] {
        uint32_t x = seed * 2654435761u;
        // Indices around the primary bound: the overflow block gets published
        // while dumps are walking.
        for (int n = 0; !stop.load(); ++n) {
          if (n == 200) ++warmed_up;
          x ^= x << 13, x ^= x >> 17, x ^= x << 5;
          const int index = (x & 1) ? static_cast<int>(x % 64) : 4096 + static_cast<int>(x % 32);
          switch (x % 5) {
            case 0: remove_backtrace(index); break;
            case 1: put_stack(static_cast<uint32_t>(index), {{"chosen", x % 7}, {"root", 0}}); break;
            case 2: if (n % 64 == 0) clear_backtraces(); break;
            default: add_backtrace(index); break;
          }
        }
        ++parked;
        for (;;) pause();
      });
    }
    // The dumps start once every recorder is busy.
    while (warmed_up.load() < 3) std::this_thread::yield();
    std::vector<std::thread> dumpers;
    for (int d = 0; d < 2; ++d) {
      dumpers.emplace_back([&dir, d] {
        for (int i = 0; i < kDumpsPerThread; ++i) {
          (i + d) % 2 ? log_all_backtraces() : dump_backtraces(dir.c_str());
        }
      });
    }
    for (auto& t : dumpers) t.join();
    stop = true;
    while (parked.load() < 3) std::this_thread::yield();
    // The recorders stay parked until the child ends (with _exit): a thread
    // that has unwound crashes at its exit under ThreadSanitizer, in the
    // unwinder's per-thread cleanup, which is not what this test is about.
    for (auto& t : recorders) t.detach();
    return 0;
  });
  if (started.status == logdw::Sandbox::Status::kUnavailable) GTEST_SKIP() << started.error;
  ASSERT_TRUE(started.sandbox) << started.error;
  const int status = started.sandbox->wait(std::chrono::seconds(240));
  EXPECT_FALSE(started.sandbox->timed_out()) << "deadlock: the child did not finish";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(summaries.load() + refusals.load(), 2u * kDumpsPerThread);
  EXPECT_GE(summaries.load(), 1u);
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
