// The kernel's view of a running process's descriptor calls, for attaching to
// it: every system call that makes or ends a descriptor, as it returns, with
// the calling thread's user registers and a copy of the top of its user stack,
// so that its stack can be unwound afterwards without touching the process.
//
// One syscalls:sys_exit_CALL tracepoint event per call, thread and CPU, so
// that a call that makes or ends no descriptor costs the thread only the
// kernel's look at a bitmap. The events are inherited: threads and children that the
// process starts after the attach are followed by the kernel itself, their
// samples landing in the same per-CPU buffers (the kernel allows inheritance
// only for per-CPU events, hence one event per CPU). Fork, exit and exec come
// as the kernel's task records.
//
// Nothing is injected and the process is never stopped: perf_event_open on a
// task only asks the kernel to copy what the task already has.
#ifndef STACKTALLY_RUN_ATTACH_EVENTS_H
#define STACKTALLY_RUN_ATTACH_EVENTS_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace stacktally_run::attach {

// The registers the unwinder starts from, in the x86-64 DWARF numbering
// (rax, rdx, rcx, rbx, rsi, rdi, rbp, rsp, r8-r15, rip).
inline constexpr int kUnwindRegisters = 17;
inline constexpr int kDwarfSp = 7;
inline constexpr int kDwarfIp = 16;

struct Sample {
  pid_t pid = 0;
  pid_t tid = 0;
  uint64_t time = 0;
  long nr = -1;   // the system call's number
  long ret = 0;   // what it returned (-errno on failure)
  uint64_t args[4] = {};  // its first arguments, as the registers still hold them
  uint64_t regs[kUnwindRegisters] = {};
  uint64_t stack_base = 0;   // the address of stack[0]: the stack pointer
  std::vector<uint8_t> stack;  // what the kernel could copy from there up
};

struct TaskRecord {
  enum Kind { kFork, kExit, kExec } kind = kFork;
  pid_t pid = 0, ppid = 0, tid = 0, ptid = 0;
};

struct Lost {
  uint64_t events = 0;
};

class EventSource {
 public:
  virtual ~EventSource() = default;
  // Takes what the buffers hold, waiting up to timeout_ms for the first
  // record, and hands it on in the order it happened, across CPUs; the
  // records of the last few milliseconds wait for the next call, but for a
  // timeout of 0, which takes everything.
  virtual void drain(int timeout_ms, const std::function<void(const Sample&)>& on_sample,
                     const std::function<void(const TaskRecord&)>& on_task,
                     const std::function<void(const Lost&)>& on_lost) = 0;
  // Stops the events; the process runs on as it ran before the attach. What
  // they reported before is still there for drain.
  virtual void detach() = 0;
  // What the events come from, for the user.
  virtual std::string name() const = 0;
};

// Where the events come from: BPF programs on the descriptor calls (see
// attach_bpf.h), perf's syscall tracepoints, or the first of the two that
// this machine allows.
enum class Backend { kAuto, kBpf, kPerf };

// Attaches to every thread of every pid. On failure, null and in why a
// sentence for the user that says what to change (privilege,
// perf_event_paranoid, tracefs). With kAuto, when BPF could not be had and
// the tracepoints were taken instead, fallback_why says why.
std::unique_ptr<EventSource> attach_to(const std::vector<pid_t>& pids, size_t stack_bytes,
                                       Backend backend, std::string& why, std::string& fallback_why);

// The system calls that the kernel is asked to report, for this architecture;
// empty where attaching is not supported.
struct FollowedCall {
  long nr;
  const char* name;  // of its tracepoint, syscalls:sys_exit_NAME
  bool ends;  // it ends descriptors (or an image) rather than makes them
};
const std::vector<FollowedCall>& followed_calls();

// Where the tracepoints' ids are read: tracefs, mounted at
// /sys/kernel/tracing (or under debugfs) if it is not yet; empty, with why,
// when it is not there and cannot be mounted, or with an empty why when it is
// there but this user may not read it.
std::string tracefs_dir(std::string& why);

}  // namespace stacktally_run::attach

#endif  // STACKTALLY_RUN_ATTACH_EVENTS_H
