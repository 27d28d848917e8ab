#include "stack_walker.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unwind.h>

#include <new>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "walk_memo.h"

namespace unwindstack::internal {
namespace {

inline uintptr_t CodeAddress(uintptr_t pc) {
#if defined(__arm__)
  return pc & ~uintptr_t{1};
#else
  return pc;
#endif
}

// The compiler runtime's walker, taken from libgcc_s by name as glibc's
// backtrace() does: other unwinders (nongnu libunwind among them) export
// _Unwind_Backtrace too, and a process that loads one first would otherwise
// hand us a walker dozens of times slower.
struct CompilerRuntime {
  using Backtrace = _Unwind_Reason_Code (*)(_Unwind_Trace_Fn, void*);
#if defined(__arm__)
  using GetRegister = _Unwind_VRS_Result (*)(_Unwind_Context*, _Unwind_VRS_RegClass, uint32_t,
                                             _Unwind_VRS_DataRepresentation, void*);
#else
  using GetRegister = _Unwind_Ptr (*)(_Unwind_Context*);
#endif
  Backtrace backtrace = nullptr;
  GetRegister get_pc = nullptr;

  CompilerRuntime() {
    void* library = dlopen("libgcc_s.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) library = dlopen("libgcc_s.so.1", RTLD_NOW);
    if (library != nullptr) {
      backtrace = reinterpret_cast<Backtrace>(dlsym(library, "_Unwind_Backtrace"));
#if defined(__arm__)
      get_pc = reinterpret_cast<GetRegister>(dlsym(library, "_Unwind_VRS_Get"));
#else
      get_pc = reinterpret_cast<GetRegister>(dlsym(library, "_Unwind_GetIP"));
#endif
    }
    if (backtrace == nullptr || get_pc == nullptr) {  // no libgcc_s: the one we link
      backtrace = &_Unwind_Backtrace;
#if defined(__arm__)
      get_pc = &_Unwind_VRS_Get;
#else
      get_pc = &_Unwind_GetIP;
#endif
    }
  }

  uintptr_t Pc(_Unwind_Context* context) const {
#if defined(__arm__)
    uint32_t pc = 0;
    get_pc(context, _UVRSC_CORE, 15, _UVRSD_UINT32, &pc);
    return pc;
#else
    return get_pc(context);
#endif
  }
};

const CompilerRuntime& Runtime() {
  static const CompilerRuntime runtime;
  return runtime;
}

struct Collector {
  const CompilerRuntime* runtime;
  uintptr_t* out;
  size_t capacity;
  size_t count;
};

_Unwind_Reason_Code CollectOne(_Unwind_Context* context, void* arg) {
  auto& collector = *static_cast<Collector*>(arg);
  if (collector.count == collector.capacity) return _URC_END_OF_STACK;
  const uintptr_t pc = CodeAddress(collector.runtime->Pc(context));
  if (pc == 0) return _URC_END_OF_STACK;
  collector.out[collector.count++] = pc;
  return _URC_NO_REASON;
}

using Clock = std::chrono::steady_clock;
// Long enough for any unwind that is not stuck, on a loaded machine; the fork
// is held no longer than that when one is.
constexpr auto kGateWait = std::chrono::milliseconds(1000);

bool WalksFinished(Clock::time_point deadline) {
  const uint32_t own = fork_gate::own_walk ? 1 : 0;
  for (;;) {
    uint32_t walking = 0;
    for (const auto& shard : fork_gate::state->shards)
      walking += shard.walking.load(std::memory_order_seq_cst);
    if (walking <= own) return true;
    if (Clock::now() > deadline) return false;
    sched_yield();
  }
}

// Whether the child may unwind: set before the fork, read by the child in its
// copy.
bool safe_in_child = true;

void BeforeFork() {
  fork_gate::state->forking.store(true, std::memory_order_seq_cst);
  const auto deadline = Clock::now() + kGateWait;
  safe_in_child = WalksFinished(deadline);
}

void AfterForkInParent() { fork_gate::state->forking.store(false, std::memory_order_seq_cst); }

bool gate_wiped_in_child = false;

// Writes only what is not zero already: every page the child writes is copied.
// A gate in wiped memory is all zero in the child, so one look at the flag
// (one page) tells that the kernel did wipe it: an emulator may accept the
// advice and not follow it.
void AfterForkInChild() {
  fork_gate::State& gate = *fork_gate::state;
  if (gate_wiped_in_child && !gate.forking.load(std::memory_order_relaxed)) {
    if (fork_gate::own_walk)
      fork_gate::ShardOfThisThread(gate).walking.store(1, std::memory_order_relaxed);
    if (!safe_in_child) fork_gate::walks_refused.store(true, std::memory_order_relaxed);
    return;
  }
  if (gate.forking.load(std::memory_order_relaxed)) gate.forking.store(false, std::memory_order_relaxed);
  for (auto& shard : gate.shards)
    if (shard.walking.load(std::memory_order_relaxed) != 0)
      shard.walking.store(0, std::memory_order_relaxed);
  if (fork_gate::own_walk)
    fork_gate::ShardOfThisThread(gate).walking.store(1, std::memory_order_relaxed);
  if (!safe_in_child) fork_gate::walks_refused.store(true, std::memory_order_relaxed);
}

void SetUpForkGate() {
  void* page = mmap(nullptr, sizeof(fork_gate::State), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page != MAP_FAILED) {
    if (madvise(page, sizeof(fork_gate::State), MADV_WIPEONFORK) == 0) {
      fork_gate::state = ::new (page) fork_gate::State();
      gate_wiped_in_child = true;
    } else
      munmap(page, sizeof(fork_gate::State));
  }
  pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
}

}  // namespace

void fork_gate::Wait() noexcept { sched_yield(); }

void PrepareWalker() {
  static const bool started = (SetUpForkGate(), (void)Runtime(), walk_memo::Prepare(), true);
  (void)started;
}

[[gnu::noinline]] size_t CollectWithCompilerRuntime(uintptr_t* out, size_t capacity) {
  const CompilerRuntime& runtime = Runtime();
  Collector collector{&runtime, out, capacity, 0};
  runtime.backtrace(CollectOne, &collector);
  return collector.count;
}

}  // namespace unwindstack::internal
