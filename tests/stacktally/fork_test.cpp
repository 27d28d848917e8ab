// fork while other threads are inside the tracker: the child must never wait
// for a lock that a thread it does not have was holding, never see a slot half
// replaced, and must be able to dump; the parent must lose nothing.
//
// Each case keeps some threads of the parent busy in one way, then forks many
// children in turn. Every child records, removes and dumps every index that
// the parent's threads use, from its own thread and from a new one, and a
// watchdog in the parent kills a child that does not finish (a child can hang
// with every signal blocked, so its own alarm would not do).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <stacktally/stacktally.h>

#include "child.h"
#include "code_paths.h"
#include "slots.h"

namespace {

using namespace std::chrono_literals;

constexpr int kFirst = 200;
constexpr int kCount = 48;
// Recorded by the child's new thread, so that its stack differs from the rest.
constexpr int kThreadIndex = kFirst + kCount;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer stops a child of a threaded parent that starts a thread.
constexpr bool kChildStartsThread = false;
#elif defined(STACKTALLY_EMULATED)
// qemu-user (7.2) fails its own assertion "cpu == current_cpu" in a child of a
// threaded parent that starts a thread, and the child exits with 127; a
// parent without threads, or a child that starts none, is carried through.
constexpr bool kChildStartsThread = false;
#elif defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator takes no care of fork: a new thread of the
// child that sets up its allocator cache can wait for ever on a region lock
// that a thread of the parent held.
constexpr bool kChildStartsThread = false;
#else
constexpr bool kChildStartsThread = true;
#endif

// Reasons to leave a case out on this build, or null.
const char* NotHere(const char* name) {
#if defined(__SANITIZE_ADDRESS__)
  // Seen here: a child stuck for ever in the sanitizer's allocator, on a region
  // lock that a thread of the parent, starting or ending, had held.
  if (strcmp(name, "ShortLivedRecordingThreads") == 0)
    return "AddressSanitizer's allocator is not fork-safe while threads start and end";
  return nullptr;
#else
  (void)name;
  return nullptr;
#endif
}

bool LogsToStderr() {
  struct stat st;
  return stat("/dev/socket/logdw", &st) != 0;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t got; (got = read(fd, buffer, sizeof(buffer))) > 0;) text.append(buffer, got);
  return text;
}

// What a child checks; the exit status names the first thing that was wrong.
enum ChildVerdict {
  kPassed = 0,
  kNotEmptied = 10,
  kNotRecorded = 11,
  kThreadNotRecorded = 12,
  kWrongSummary = 13,
  kDumpRefused = 14,
  kSlotLocked = 15,
  kNoLog = 16,
};

std::string Explain(int code) {
  switch (code) {
    case kNotEmptied: return "remove_backtrace left frames";
    case kNotRecorded: return "add_backtrace recorded no stack of its caller";
    case kThreadNotRecorded: return "a new thread's add_backtrace recorded no stack";
    case kWrongSummary: return "the dump's summary is not the child's 48 stacks";
    case kDumpRefused: return "the dump was refused as already running";
    case kSlotLocked: return "the dump found a slot locked";
    case kNoLog: return "no log file";
  }
  return "unknown";
}

int UseTheTrackerInChild() {
  const int log = static_cast<int>(syscall(SYS_memfd_create, "child-log", 0));
  if (log < 0 || dup2(log, STDERR_FILENO) < 0) return kNoLog;
  for (int i = kFirst; i < kFirst + kCount; ++i) {
    remove_backtrace(i);
    if (slots::frame_count(i) != 0) return kNotEmptied;
    code_paths::record_via_beta(i);
    if (slots::top_frame(i).find("record_via_beta") == std::string::npos) return kNotRecorded;
  }
  if (kChildStartsThread) {
    std::thread recorder([] { code_paths::record_via_alpha(kThreadIndex); });
    recorder.join();
    if (slots::top_frame(kThreadIndex).find("record_via_alpha") == std::string::npos)
      return kThreadNotRecorded;
  }
  log_all_backtraces();
  const std::string text = ReadAll(log);
  if (text.find("already running") != std::string::npos) return kDumpRefused;
  if (text.find("locked, skipping") != std::string::npos) return kSlotLocked;
  if (text.find("find most common stack, size: " + std::to_string(kCount) + ",") ==
      std::string::npos)
    return kWrongSummary;
  return kPassed;
}

// Forks a child that runs UseTheTrackerInChild; "" when it passed.
std::string ForkAndCheck(std::chrono::milliseconds limit) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return std::string("fork: ") + strerror(errno);
  if (pid == 0) _exit(UseTheTrackerInChild());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      child::wait_for(pid);
      return "hung";
    }
    usleep(200);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (WIFEXITED(status)) return Explain(WEXITSTATUS(status)) + " (" + child::describe(status) + ")";
  return child::describe(status);
}

// Standard error for the parent's threads while a case runs.
class StderrRedirect {
 public:
  explicit StderrRedirect(int fd) : saved_(dup(STDERR_FILENO)) { dup2(fd, STDERR_FILENO); }
  ~StderrRedirect() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

void RecordAll() {
  for (int i = kFirst; i < kFirst + kCount; ++i) code_paths::record_via_alpha(i);
}

// What the parent's threads do while it forks.
struct Case {
  const char* name;
  int threads;
  void (*work)(int thread, const std::atomic<bool>& stop);
};

void RecordAndRemove(int thread, const std::atomic<bool>& stop) {
  for (int round = 0; !stop.load(std::memory_order_relaxed); ++round) {
    const int index = kFirst + (round * 7 + thread) % kCount;
    code_paths::record_via_alpha(index);
    if (round % 3 == 0) remove_backtrace(index);
  }
}

void Dump(int, const std::atomic<bool>& stop) {
  while (!stop.load(std::memory_order_relaxed)) log_all_backtraces();
}

void DumpAndRecord(int thread, const std::atomic<bool>& stop) {
  if (thread == 0) return Dump(thread, stop);
  RecordAndRemove(thread, stop);
}

// Each recording on a thread of its own, which starts and ends around it: the
// walker's per-thread set-up and clean-up run all the time.
void ShortLivedRecorders(int thread, const std::atomic<bool>& stop) {
  for (int round = 0; !stop.load(std::memory_order_relaxed); ++round) {
    std::thread([index = kFirst + (round + thread * 5) % kCount] {
      code_paths::record_via_alpha(index);
    }).join();
  }
}

void ClearAndRecord(int thread, const std::atomic<bool>& stop) {
  if (thread != 0) return RecordAndRemove(thread, stop);
  while (!stop.load(std::memory_order_relaxed)) clear_backtraces();
}

const Case kCases[] = {
    {"RecordingThreadsHoldSlots", 4, RecordAndRemove},
    {"DumpsRunWhileOthersRecord", 3, DumpAndRecord},
    {"ShortLivedRecordingThreads", 3, ShortLivedRecorders},
    {"ClearRunsWhileOthersRecord", 3, ClearAndRecord},
};

class ForkWhileBusy : public testing::TestWithParam<Case> {};

TEST_P(ForkWhileBusy, TheChildRecordsRemovesAndDumps) {
  if (!LogsToStderr()) GTEST_SKIP() << "records go to a log daemon; the child reads standard error";
  const Case& c = GetParam();
  if (const char* reason = NotHere(c.name)) GTEST_SKIP() << reason;
  const int rounds = child::kSlowTarget ? 40 : 300;
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  std::vector<std::string> failures;
  {
    StderrRedirect quiet(devnull);
    RecordAll();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) threads.emplace_back(c.work, t, std::cref(stop));
    std::this_thread::sleep_for(5ms);
    for (int round = 0; round < rounds && failures.size() < 5; ++round) {
      const std::string failure = ForkAndCheck(child::kSlowTarget ? 60s : 10s);
      if (!failure.empty()) failures.push_back("round " + std::to_string(round) + ": " + failure);
    }
    stop.store(true);
    for (auto& thread : threads) thread.join();
  }
  close(devnull);
  for (const auto& failure : failures) ADD_FAILURE() << failure;
  // The parent's own slots still work: each can be taken, and holds nothing
  // or a whole stack of the parent's code path.
  for (int i = kFirst; i < kFirst + kCount; ++i) {
    const std::vector<std::string> names = slots::frame_names(i);
    if (!names.empty()) {
      EXPECT_NE(names.front().find("record_via_alpha"), std::string::npos) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ForkWhileBusy, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Whether some thread holds mutex, read from the C library's record of its
// owner without taking it.
bool HeldByAnotherThread(std::mutex& mutex) {
  pthread_mutex_t* native = mutex.native_handle();
  return __atomic_load_n(&native->__data.__owner, __ATOMIC_ACQUIRE) != 0;
}

// A dump that is stuck (its standard error is a full pipe) while it holds a
// slot and the running flag: each child dumps, records and removes as if no
// dump ran, and the parent's dump, once unblocked, finishes with every stack.
TEST(ForkDuringADump, TheChildIsFreeAndTheParentsDumpFinishes) {
  if (!LogsToStderr()) GTEST_SKIP() << "records go to a log daemon; the dump cannot be held";
  if (const char* reason = NotHere("ForkDuringADump")) GTEST_SKIP() << reason;
  RecordAll();
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  const char fill[4096] = {};
  while (write(pipe_fds[1], fill, sizeof(fill)) > 0) {
  }
  ASSERT_EQ(fcntl(pipe_fds[1], F_SETFL, 0), 0);  // the dump's writes now block
  std::string drained;
  std::vector<std::string> failures;
  std::thread reader;
  {
    StderrRedirect stuck(pipe_fds[1]);
    std::thread dumper([] { log_all_backtraces(); });
    // The first slot the dump logs is kFirst; it holds it while it waits.
    // The mutex is watched, never taken: a dump that met it taken by this
    // thread would skip the slot and wait holding none (seen under qemu).
    BtEntry* first = stack_traces.at(kFirst);
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    bool held = false;
    while (!(held = HeldByAnotherThread(first->mutex)) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
    if (!held) failures.push_back("the dump never held the slot");
    const int rounds = held ? (child::kSlowTarget ? 10 : 50) : 0;
    for (int round = 0; round < rounds && failures.size() < 5; ++round) {
      const std::string failure = ForkAndCheck(child::kSlowTarget ? 60s : 10s);
      if (!failure.empty()) failures.push_back("round " + std::to_string(round) + ": " + failure);
    }
    fcntl(pipe_fds[0], F_SETFL, 0);
    reader = std::thread([&] {
      char buffer[4096];
      for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof(buffer))) > 0;)
        drained.append(buffer, got);
    });
    dumper.join();
  }
  close(pipe_fds[1]);  // with standard error restored, the reader meets the end
  reader.join();
  close(pipe_fds[0]);
  for (const auto& failure : failures) ADD_FAILURE() << failure;
  EXPECT_NE(drained.find("find most common stack, size: " + std::to_string(kCount) + ","),
            std::string::npos);
  for (int i = kFirst; i < kFirst + kCount; ++i)
    EXPECT_NE(slots::top_frame(i).find("record_via_alpha"), std::string::npos) << i;
}

}  // namespace
