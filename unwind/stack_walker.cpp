#include "stack_walker.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdio>
#include <new>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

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

#if STACKTALLY_WALKER_LIBUNWIND
// On first use libunwind opens a pipe: to check that an address is readable
// it writes one byte from it into the pipe, and reads one back first to keep
// the pipe empty. pipe2 takes the lowest free numbers (3 and 4 in a typical
// process), where a program puts files of its own (`exec 3<file`, dup2 to a
// fixed number, closefrom and reopen): libunwind would then read from and
// write stack bytes into the program's files, and close them when a read
// finds their end.
//
// So libunwind sets itself up on a thread of its own that first takes a
// private copy of the descriptor table. There every free number below the
// floor is held by a placeholder, and the pipe lands above them. Nothing of
// that is seen by the program's threads: the placeholders live and die in the
// private table, so no number that the program may use at that moment is
// ever held, closed or replaced. The pipe's two ends are then opened again in
// the process's table at the very numbers that libunwind keeps, by a
// duplication that takes the lowest free number from that one up, so it lands
// there only when the number is free. The calls are raw system calls, so that
// a descriptor-tracking interposer (this library's own users) does not see
// the set-up's descriptors come and go.
//
// libunwind is kept loaded for the life of the process (RTLD_NODELETE), with
// its pipe: a library that is loaded and unloaded again and again finds
// libunwind set up already and makes no pipe of its own.
long Raw(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  return syscall(number, a, b, c, d);
}

bool SamePipe(int fd, const struct stat& pipe) {
  struct stat now {};
  return fstat(fd, &now) == 0 && now.st_dev == pipe.st_dev && now.st_ino == pipe.st_ino;
}

struct PrivateSetUp {
  int floor = 0;
  long tid = 0;
  int pipe_read_end = -1;  // in the private table; -1 when libunwind made no pipe there
  sem_t made;
  sem_t copied;
};

void StartLibunwind() {
  unw_context_t context;
  unw_cursor_t cursor;
  unw_getcontext(&context);
  unw_init_local(&cursor, &context);
}

bool IsPipe(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

void* SetUpInPrivateTable(void* arg) {
  auto& setup = *static_cast<PrivateSetUp*>(arg);
  setup.tid = Raw(SYS_gettid);
  // close_range's unsharing form where unshare itself is filtered out.
  const bool own_table =
      unshare(CLONE_FILES) == 0 || Raw(SYS_close_range, ~0U, ~0U, CLOSE_RANGE_UNSHARE) == 0;
  long candidate = -1;
  if (own_table) {
    const long base = Raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/"), O_PATH | O_CLOEXEC);
    if (base >= 0) {
      for (;;) {
        const long held = Raw(SYS_fcntl, base, F_DUPFD_CLOEXEC, 0);
        if (held < 0) break;
        if (held >= setup.floor) {
          Raw(SYS_close, held);
          break;
        }
      }
      // Where libunwind's pipe2 will land, if it makes its pipe now.
      candidate = Raw(SYS_fcntl, base, F_DUPFD_CLOEXEC, setup.floor);
      if (candidate >= 0) Raw(SYS_close, candidate);
    }
  }
  StartLibunwind();
  if (candidate >= 0 && IsPipe(static_cast<int>(candidate)) && IsPipe(static_cast<int>(candidate) + 1))
    setup.pipe_read_end = static_cast<int>(candidate);
  sem_post(&setup.made);
  // The private table, placeholders and all, goes when the thread ends.
  while (sem_wait(&setup.copied) != 0) {
  }
  return nullptr;
}

// Opens the private table's descriptor fd again in the process's table at the
// same number; true when it is there. The first descriptor of a new opening
// takes the lowest free number, where another thread may put a descriptor of
// its own at any moment (dup2 closes ours then): so every descriptor here is
// checked to be the pipe before it is closed or kept.
bool InstallAt(long tid, int fd, int access) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/task/%ld/fd/%d", tid, fd);
  struct stat pipe {};
  if (stat(path, &pipe) != 0) return false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const long opened =
        Raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), access | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0) return false;
    const long placed = Raw(SYS_fcntl, opened, F_DUPFD_CLOEXEC, fd);
    if (SamePipe(static_cast<int>(opened), pipe)) Raw(SYS_close, opened);
    if (placed == fd && SamePipe(fd, pipe)) return true;
    // Made by this duplication, whatever it refers to.
    if (placed >= 0) Raw(SYS_close, placed);
    if (placed != fd) return false;  // the number is taken: libunwind reopens it on its own
  }
  return false;
}

void StartLibunwindAboveTheProgramsDescriptors() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&unw_backtrace), &info) != 0 && info.dli_fname != nullptr)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  rlimit limit{};
  rlim_t soft = kWalkerDescriptorFloor * 2;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) soft = limit.rlim_cur;
  PrivateSetUp setup;
  setup.floor = static_cast<int>(std::min<rlim_t>(soft / 2, kWalkerDescriptorFloor));
  sem_init(&setup.made, 0, 0);
  sem_init(&setup.copied, 0, 0);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, SetUpInPrivateTable, &setup) != 0) {
    StartLibunwind();  // no thread to spare: wherever pipe2 puts it
  } else {
    while (sem_wait(&setup.made) != 0) {
    }
    if (setup.pipe_read_end >= 0) {
      InstallAt(setup.tid, setup.pipe_read_end, O_RDONLY);
      InstallAt(setup.tid, setup.pipe_read_end + 1, O_WRONLY);
    }
    sem_post(&setup.copied);
    pthread_join(thread, nullptr);
  }
  sem_destroy(&setup.made);
  sem_destroy(&setup.copied);
  // libunwind's process-wide cache of unwind rules is guarded by a lock that
  // a thread holds, with every signal blocked, while it steps through a frame
  // it has not seen; a child forked meanwhile waits on it for ever. Caches of
  // each thread's own need no lock. (Setting it sets libunwind up, so it comes
  // after the set-up above.)
  unw_set_caching_policy(unw_local_addr_space, UNW_CACHE_PER_THREAD);
}
#endif

#if STACKTALLY_WALKER_LIBUNWIND
// Threads that have walked and are ending: libunwind gives each thread's
// trace cache back, under its lock, in a thread-exit destructor that runs
// after this library's one (ours is registered first). Each such thread is
// listed here until it is gone, and none passes the list while a fork is
// under way.
pthread_key_t ending_key;
bool ending_key_made = false;

bool Gone(long pid, long tid) { return Raw(SYS_tgkill, pid, tid, 0) != 0 && errno == ESRCH; }

std::atomic<long>* ListEndingThread(long tid) {
  for (auto& entry : fork_gate::state->ending_threads) {
    long empty = 0;
    if (entry.compare_exchange_strong(empty, tid, std::memory_order_seq_cst)) return &entry;
  }
  return nullptr;
}

void OnThreadEnd(void*) {
  const int saved_errno = errno;
  const long tid = Raw(SYS_gettid);
  for (;;) {
    std::atomic<long>* entry = ListEndingThread(tid);
    if (entry == nullptr) {
      // Full of threads that ended since the last fork: make room.
      const long pid = Raw(SYS_getpid);
      for (auto& listed : fork_gate::state->ending_threads) {
        long ended = listed.load(std::memory_order_relaxed);
        if (ended != 0 && Gone(pid, ended)) listed.compare_exchange_strong(ended, 0);
      }
      entry = ListEndingThread(tid);
    }
    // Listed first, then the gate looked at: a fork that has not seen the
    // entry is seen here, and the thread steps back, unlisted, until the fork
    // is done; one that has seen it waits until this thread is gone.
    if (!fork_gate::state->forking.load(std::memory_order_seq_cst)) break;
    if (entry != nullptr) entry->store(0, std::memory_order_seq_cst);
    while (fork_gate::state->forking.load(std::memory_order_seq_cst)) fork_gate::Wait();
  }
  errno = saved_errno;
}

#endif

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

bool EndingThreadsGone(Clock::time_point deadline) {
#if STACKTALLY_WALKER_LIBUNWIND
  const long pid = Raw(SYS_getpid);
  for (auto& entry : fork_gate::state->ending_threads) {
    for (;;) {
      const long tid = entry.load(std::memory_order_seq_cst);
      if (tid == 0) break;
      if (Gone(pid, tid)) {
        long expected = tid;
        entry.compare_exchange_strong(expected, 0);
        break;
      }
      if (Clock::now() > deadline) return false;
      sched_yield();
    }
  }
#else
  (void)deadline;
#endif
  return true;
}

// Whether the child may unwind: set before the fork, read by the child in its
// copy.
bool safe_in_child = true;

void BeforeFork() {
  fork_gate::state->forking.store(true, std::memory_order_seq_cst);
  const auto deadline = Clock::now() + kGateWait;
  safe_in_child = WalksFinished(deadline) && EndingThreadsGone(deadline);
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
  for (auto& entry : gate.ending_threads)
    if (entry.load(std::memory_order_relaxed) != 0) entry.store(0, std::memory_order_relaxed);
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
#if STACKTALLY_WALKER_LIBUNWIND
  ending_key_made = pthread_key_create(&ending_key, OnThreadEnd) == 0;
#endif
  pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
}

}  // namespace

void fork_gate::Wait() noexcept { sched_yield(); }

void fork_gate::WatchThisThread() noexcept {
  watched = true;
#if STACKTALLY_WALKER_LIBUNWIND
  if (ending_key_made) pthread_setspecific(ending_key, reinterpret_cast<void*>(1));
#endif
}

void PrepareWalker() {
#if STACKTALLY_WALKER_LIBUNWIND
  // The gate first: its thread-end destructor must be registered before
  // libunwind's, which the first walk registers.
  static const bool started =
      (SetUpForkGate(), StartLibunwindAboveTheProgramsDescriptors(), (void)Runtime(), true);
#else
  static const bool started = (SetUpForkGate(), (void)Runtime(), true);
#endif
  (void)started;
}

[[gnu::noinline]] size_t CollectWithCompilerRuntime(uintptr_t* out, size_t capacity) {
  const CompilerRuntime& runtime = Runtime();
  Collector collector{&runtime, out, capacity, 0};
  runtime.backtrace(CollectOne, &collector);
  return collector.count;
}

}  // namespace unwindstack::internal
