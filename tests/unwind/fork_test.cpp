// Children forked while other threads are inside the symbolizer or the
// interning table: the child must never wait for a lock that a thread it does
// not have was holding, and must still name a call site it has never seen.
// Each case forks many times; a child that does not finish in time is killed
// and counted as hung.
//
// The symbolizer is busy the way an unwind keeps it busy, behind the fork
// gate: its misses walk the loader's list, under a lock of the C library that
// a fork does not reset, so a thread inside that walk at the fork would leave
// the child stuck in its own first walk. The gate is what keeps them apart.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "address_cache.h"
#include "stack_walker.h"
#include "unwindstack/android_unwinder.h"

using unwindstack::FrameData;
using unwindstack::SharedString;
using unwindstack::internal::AddressCache;

namespace {

#if defined(FORK_TEST_SLOW)
constexpr int kRounds = 30;
#else
constexpr int kRounds = 100;
#endif
constexpr auto kChildTime = std::chrono::seconds(20);

// An address in a mapping that no loaded object holds: its every resolution
// reads /proc/self/maps under the symbolizer's lock. Kept mapped, so that no
// other mapping can take its place.
uintptr_t Outside() {
  static const uintptr_t pc = [] {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* area = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return reinterpret_cast<uintptr_t>(area) + 16;
  }();
  return pc;
}

// Waits for child, killing it after kChildTime; its exit status, or -1 when it
// hung, -2 when a signal ended it.
int Reap(pid_t child) {
  const auto end = std::chrono::steady_clock::now() + kChildTime;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (std::chrono::steady_clock::now() > end) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

struct ForkCase {
  const char* name;
  std::function<void()> busy;   // what the other threads do, in a loop
  std::function<bool()> child;  // what the child must manage; true when right
};

void PrintTo(const ForkCase& c, std::ostream* out) { *out << c.name; }

class ForkTest : public testing::TestWithParam<ForkCase> {};

// A function of a library the parent opened but never resolved: the child's
// first frame there needs a new walk of the loader's list and a table read.
using Entry = void (*)(void (*)(void*), void*);
Entry OmegaOuter() {
  static void* handle = dlopen(RELOAD_OMEGA_PATH, RTLD_NOW | RTLD_LOCAL);
  return handle != nullptr ? reinterpret_cast<Entry>(dlsym(handle, "reload_omega_outer")) : nullptr;
}

bool ChildNamesANewCallSite() {
  AddressCache cache(64);
  const FrameData frame = cache.Fill(reinterpret_cast<uintptr_t>(OmegaOuter()) + 1);
  return frame.function_name && std::string(frame.function_name.c_str()) == "reload_omega_outer";
}

std::vector<ForkCase> Cases() {
  return {
      {"symbolizer busy outside every object",
       [] {
         static AddressCache cache(64);
         const unwindstack::internal::fork_gate::Walk gate;
         cache.Fill(Outside());
       },
       [] {
         AddressCache cache(64);
         // Its mapping found: the child read /proc/self/maps itself.
         const FrameData frame = cache.Fill(Outside());
         return ChildNamesANewCallSite() && frame.map_info != nullptr &&
                frame.map_info->start == Outside() - 16 && frame.function_offset == Outside();
       }},
      {"interning busy",
       [] {
         static std::atomic<unsigned long> next{0};
         SharedString::Intern("text " + std::to_string(next.fetch_add(1)));
       },
       [] {
         const std::string text = "child " + std::to_string(getpid());
         return ChildNamesANewCallSite() && SharedString::Intern(text).c_str() == text;
       }},
  };
}

TEST_P(ForkTest, ChildNeverWaitsForALockOfAThreadItDoesNotHave) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Seen here under both: the child waits in the sanitizer's own allocator
  // lock (SizeClassAllocator64::GetFromAllocator), held at the fork by a busy
  // thread; these runtimes do not take it across fork, whatever we do.
  GTEST_SKIP() << "the sanitizer's allocator can hang a child forked while other threads allocate";
#endif
  ASSERT_NE(OmegaOuter(), nullptr) << dlerror();
  unwindstack::internal::PrepareSymbolizer();
  unwindstack::internal::PrepareWalker();  // sets the fork gate up
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) GetParam().busy();
    });
  }
  int hung = 0, wrong = 0, killed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t child = fork();
    if (child == 0) _exit(GetParam().child() ? 0 : 1);
    ASSERT_GT(child, 0);
    const int result = Reap(child);
    hung += result == -1;
    killed += result == -2;
    wrong += result > 0;
    if (result == -1) break;  // one is proof enough; each costs the whole wait
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(hung, 0) << "a child hung";
  EXPECT_EQ(killed, 0) << "of " << kRounds << " children";
  EXPECT_EQ(wrong, 0) << "of " << kRounds << " children";
}

INSTANTIATE_TEST_SUITE_P(Cases, ForkTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<ForkCase>& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
