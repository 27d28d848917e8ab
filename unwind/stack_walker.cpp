#include "stack_walker.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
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
void CloseRange(int first, int last) {
#if defined(SYS_close_range)
  if (syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
  for (int fd = first; fd <= last; ++fd) syscall(SYS_close, fd);
}

// On first use libunwind opens a pipe: to check that an address is readable
// it writes one byte from it into the pipe, and reads one back first to keep
// the pipe empty. pipe2 takes the lowest free numbers (3 and 4 in a typical
// process), where a program puts files of its own (`exec 3<file`, dup2 to a
// fixed number, closefrom and reopen): libunwind would then read from and
// write stack bytes into the program's files, and close them when a read
// finds their end. So every free number below the floor is held by a
// placeholder while libunwind sets up, and the pipe lands above them. Half
// the descriptor limit stays free meanwhile for the program's other threads.
// The calls are raw system calls, so that a descriptor-tracking interposer
// (this library's own users) does not see the placeholders come and go.
void StartLibunwindAboveTheProgramsDescriptors() {
  rlimit limit{};
  rlim_t soft = kWalkerDescriptorFloor * 2;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) soft = limit.rlim_cur;
  const int floor = static_cast<int>(std::min<rlim_t>(soft / 2, kWalkerDescriptorFloor));
  uint64_t held[kWalkerDescriptorFloor / 64] = {};
  const long base = syscall(SYS_openat, AT_FDCWD, "/", O_PATH | O_CLOEXEC);
  if (base >= 0) {
    for (;;) {
      const long fd = syscall(SYS_fcntl, base, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      if (fd >= floor) {
        syscall(SYS_close, fd);
        break;
      }
      held[fd / 64] |= uint64_t{1} << (fd % 64);
    }
  }
  // libunwind's one-time set-up, pipe included, runs on its first cursor.
  unw_context_t context;
  unw_cursor_t cursor;
  unw_getcontext(&context);
  unw_init_local(&cursor, &context);
  // The placeholders go a run of consecutive numbers at a time: in a typical
  // process that is one call for all of them.
  auto is_held = [&held](int fd) { return (held[fd / 64] >> (fd % 64) & 1) != 0; };
  for (int fd = 0; fd < floor; ++fd) {
    if (!is_held(fd)) continue;
    int last = fd;
    while (last + 1 < floor && is_held(last + 1)) ++last;
    CloseRange(fd, last);
    fd = last;
  }
  if (base >= 0) syscall(SYS_close, base);
}
#endif

}  // namespace

void PrepareWalker() {
#if STACKTALLY_WALKER_LIBUNWIND
  static const bool started = (StartLibunwindAboveTheProgramsDescriptors(), true);
  (void)started;
#else
  (void)Runtime();
#endif
}

[[gnu::noinline]] size_t CollectWithCompilerRuntime(uintptr_t* out, size_t capacity) {
  const CompilerRuntime& runtime = Runtime();
  Collector collector{&runtime, out, capacity, 0};
  runtime.backtrace(CollectOne, &collector);
  return collector.count;
}

}  // namespace unwindstack::internal
