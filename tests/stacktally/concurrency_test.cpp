// Recording, removing and clearing at once, over primary and overflow indices,
// while the overflow block is being published: no race (under ThreadSanitizer),
// no deadlock (a watchdog ends the process), and afterwards every index holds
// exactly what its last operation left.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <stacktally/stacktally.h>

#include "child.h"
#include "code_paths.h"
#include "slots.h"

namespace {

using slots::kPrimary;

enum class Holds { kNothing, kAlpha, kBeta };

const char* Name(Holds holds) {
  switch (holds) {
    case Holds::kNothing:
      return "nothing";
    case Holds::kAlpha:
      return "record_via_alpha";
    case Holds::kBeta:
      return "record_via_beta";
  }
  return "?";
}

Holds Observe(uint32_t index) {
  const std::string top = slots::top_frame(index);
  if (top.empty()) return Holds::kNothing;
  if (top.find("record_via_alpha") != std::string::npos) return Holds::kAlpha;
  if (top.find("record_via_beta") != std::string::npos) return Holds::kBeta;
  ADD_FAILURE() << "index " << index << " holds a stack from " << top;
  return Holds::kNothing;
}

// The indices one worker owns: some primary, some overflow indices that walks
// reach, and some from 8192 up that only the worker itself reaches.
struct Owned {
  std::vector<uint32_t> walked;
  std::vector<uint32_t> unwalked;
};

Owned OwnedBy(uint32_t worker) {
  Owned owned;
  for (uint32_t k = 0; k < 8; ++k) owned.walked.push_back(worker * 8 + k);
  for (uint32_t k = 0; k < 4; ++k) owned.walked.push_back(kPrimary + 100 + worker * 4 + k);
  for (uint32_t k = 0; k < 4; ++k) owned.unwalked.push_back(2 * kPrimary + worker * 4 + k);
  return owned;
}

// One operation on index; returns what the index holds after it.
Holds Operate(uint32_t index, uint32_t choice) {
  switch (choice % 3) {
    case 0:
      code_paths::record_via_alpha(static_cast<int>(index));
      return Holds::kAlpha;
    case 1:
      code_paths::record_via_beta(static_cast<int>(index));
      return Holds::kBeta;
    default:
      remove_backtrace(static_cast<int>(index));
      return Holds::kNothing;
  }
}

// Ends the process when the test is still not done after its time.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_changed_.wait_for(lock, limit, [this] { return done_; })) {
            fprintf(stderr, "watchdog: no end after %lld s, taking it for a deadlock\n",
                    static_cast<long long>(limit.count()));
            abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;
};

TEST(Concurrency, AddRemoveAndClearAtOnceLeaveEveryIndexWithItsLastStack) {
  const uint32_t workers = child::kSlowTarget ? 3 : 6;
  const auto storm = std::chrono::milliseconds(child::kSlowTarget ? 1500 : 500);
  Watchdog watchdog(std::chrono::seconds(child::kSlowTarget ? 240 : 60));

  std::vector<Owned> owned;
  for (uint32_t w = 0; w < workers; ++w) owned.push_back(OwnedBy(w));
  std::vector<std::vector<Holds>> walked_expected(workers), unwalked_expected(workers);

  std::atomic<bool> storming{true};
  std::atomic<uint32_t> clears{0};
  std::thread clearer([&] {
    while (storming.load()) {
      clear_backtraces();
      clears.fetch_add(1);
    }
  });

  std::vector<std::thread> threads;
  std::atomic<uint64_t> operations{0};
  for (uint32_t w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      std::minstd_rand random(w + 1);
      const Owned& mine = owned[w];
      std::vector<Holds>& unwalked = unwalked_expected[w];
      unwalked.assign(mine.unwalked.size(), Holds::kNothing);
      const size_t all = mine.walked.size() + mine.unwalked.size();
      while (storming.load()) {
        const size_t pick = random() % all;
        const uint32_t choice = random();
        if (pick < mine.walked.size()) {
          Operate(mine.walked[pick], choice);
        } else {
          const size_t u = pick - mine.walked.size();
          unwalked[u] = Operate(mine.unwalked[u], choice);
        }
        operations.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(storm);
  storming.store(false);
  for (auto& thread : threads) thread.join();
  clearer.join();
  threads.clear();

  // Once the clearing is over, a last operation on every walked index, still
  // on all workers at once.
  for (uint32_t w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      std::minstd_rand random(100 + w);
      for (uint32_t index : owned[w].walked) walked_expected[w].push_back(Operate(index, random()));
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_GT(clears.load(), 0u);
  EXPECT_GT(operations.load(), workers);
  ASSERT_NE(stack_traces.overflow.load(), nullptr);
  for (uint32_t w = 0; w < workers; ++w) {
    for (size_t k = 0; k < owned[w].walked.size(); ++k) {
      EXPECT_EQ(Name(Observe(owned[w].walked[k])), std::string(Name(walked_expected[w][k])))
          << "index " << owned[w].walked[k];
    }
    // No walk reaches these, so clear_backtraces never emptied them.
    for (size_t k = 0; k < owned[w].unwalked.size(); ++k) {
      EXPECT_EQ(Name(Observe(owned[w].unwalked[k])), std::string(Name(unwalked_expected[w][k])))
          << "index " << owned[w].unwalked[k];
    }
  }
  // An index nobody owns was never filled.
  EXPECT_EQ(Observe(kPrimary - 1), Holds::kNothing);
  printf("%llu operations and %u clears on %u workers\n",
         static_cast<unsigned long long>(operations.load()), clears.load(), workers);
}

}  // namespace
