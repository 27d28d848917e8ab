// Interned texts: one copy per distinct text, never freed, so a SharedString is a
// bare pointer that any frame may keep for the life of the process.
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "string_intern.h"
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

  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }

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

InternTable& Table() {
  // Leaked on purpose: names stay valid through exit-time destructors that may
  // still log stacks.
  static InternTable* table = new InternTable;
  return *table;
}

}  // namespace

SharedString SharedString::Intern(std::string_view text) {
  return SharedString(Table().Intern(text));
}

namespace internal {

void LockInternTableForFork() { Table().Lock(); }
void UnlockInternTableAfterFork() { Table().Unlock(); }

}  // namespace internal

}  // namespace unwindstack
