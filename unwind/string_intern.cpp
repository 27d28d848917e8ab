// Interned texts: one copy per distinct text, never freed, so a SharedString is a
// bare pointer that any frame may keep for the life of the process.
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "unwindstack/android_unwinder.h"

namespace unwindstack {
namespace {

class InternTable {
 public:
  const char* Intern(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = texts_.find(text);
    if (it != texts_.end()) return it->data();
    char* copy = Allocate(text.size() + 1);
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    texts_.insert(std::string_view(copy, text.size()));
    return copy;
  }

  // Whether no thread held the lock at the fork (asked in the child, which
  // has only the thread that forked).
  bool FreeAfterFork() {
    if (!mutex_.try_lock()) return false;
    mutex_.unlock();
    return true;
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;

  // Bump allocation from chunks that are never returned: the texts outlive
  // every frame that refers to them.
  char* Allocate(size_t size) {
    if (size > kChunk / 4) return new char[size];
    if (size > left_) {
      next_ = new char[kChunk];
      left_ = kChunk;
    }
    char* out = next_;
    next_ += size;
    left_ -= size;
    return out;
  }

  std::mutex mutex_;
  std::unordered_set<std::string_view> texts_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

std::atomic<InternTable*> table{nullptr};

InternTable& Table() {
  // Leaked on purpose: names stay valid through exit-time destructors that may
  // still log stacks.
  static const bool made = [] {
    table.store(new InternTable, std::memory_order_release);
    // A child forked while another thread was interning would wait for its
    // lock for ever, and find the set half changed: it starts a table afresh.
    // The texts of the old one stay where they are, for the frames that keep
    // them.
    pthread_atfork(nullptr, nullptr, [] {
      if (!table.load(std::memory_order_relaxed)->FreeAfterFork())
        table.store(new InternTable, std::memory_order_relaxed);
    });
    return true;
  }();
  (void)made;
  return *table.load(std::memory_order_acquire);
}

}  // namespace

SharedString SharedString::Intern(std::string_view text) {
  return SharedString(Table().Intern(text));
}

}  // namespace unwindstack
