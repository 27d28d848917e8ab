// See walk_memo.h: the per-thread memory and its life.
#include "walk_memo.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <new>

namespace unwindstack::internal::walk_memo {
namespace {

// A thread that has no memo and will not have one (memory refused, or its
// memo unmapped as it exits).
Memo* const kNone = reinterpret_cast<Memo*>(alignof(Memo));

thread_local Memo* t_memo __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local bool t_walked __attribute__((tls_model("initial-exec"))) = false;
thread_local Counters t_counters __attribute__((tls_model("initial-exec")));

pthread_key_t g_key;
std::atomic<bool> g_have_key{false};

void Unmap(void* memory) {
  munmap(memory, sizeof(Memo));
  t_memo = kNone;
}

}  // namespace

void Prepare() noexcept {
  static std::atomic<bool> prepared{false};
  if (prepared.exchange(true)) return;
  // A value of one of the first 32 keys lives in the thread's own block, so
  // setting it allocates nothing and takes no lock (a memo may be set up from
  // a signal handler's walk); a later key may allocate there, and then no
  // thread keeps a memo.
  if (pthread_key_create(&g_key, Unmap) != 0) return;
  if (g_key >= 32) {
    pthread_key_delete(g_key);
    return;
  }
  g_have_key.store(true, std::memory_order_release);
}

Memo* Claim() noexcept {
  Memo* memo = t_memo;
  if (memo == nullptr) {
    if (!t_walked) {
      t_walked = true;
      return nullptr;
    }
    if (!g_have_key.load(std::memory_order_acquire)) return nullptr;
    void* memory = mmap(nullptr, sizeof(Memo), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      t_memo = kNone;
      return nullptr;
    }
    if (pthread_setspecific(g_key, memory) != 0) {
      munmap(memory, sizeof(Memo));
      t_memo = kNone;
      return nullptr;
    }
    memo = new (memory) Memo{};
    t_memo = memo;
  }
  if (memo == kNone || memo->busy) return nullptr;
  memo->busy = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return memo;
}

void Release(Memo* memo) noexcept {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  memo->busy = false;
}

void Count(size_t replayed, size_t kept) noexcept {
  t_counters.replayed_steps += replayed;
  t_counters.kept_steps += kept;
}

Counters ThreadCounters() noexcept { return t_counters; }

}  // namespace unwindstack::internal::walk_memo
