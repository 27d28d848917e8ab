/* The kernel half of attaching with BPF: programs on the descriptor calls'
 * own entry points (fexit of __x64_sys_CALL), so that no other system call
 * of any process pays anything, and on the scheduler's fork, exit and exec
 * tracepoints, which do not put tasks on the slow system call path either.
 *
 * Only processes in `followed` are reported; the fork program adds the
 * children of followed processes, so that what they start after the attach
 * is followed from its first call. A made descriptor's record carries the
 * user registers and a copy of the user stack from its pointer up, for the
 * unwinding in user space; the others carry the registers only (the calls'
 * arguments are in them). A record the ring has no room for is counted in
 * `lost`, which the report reads.
 *
 * No kernel headers: the few kernel structures read are declared here with
 * only the fields used, and the loader relocates them against the running
 * kernel's BTF (CO-RE). The layout of the user registers is x86-64 ABI. */
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>

#include "attach_bpf_record.h"

char LICENSE[] SEC("license") = "GPL";

struct pt_regs___user {
  unsigned long r15, r14, r13, r12, bp, bx, r11, r10, r9, r8;
  unsigned long ax, cx, dx, si, di, orig_ax, ip, cs, flags, sp, ss;
} __attribute__((preserve_access_index));

typedef struct {
  int counter;
} atomic_t___st;

struct signal_struct {
  atomic_t___st live;
} __attribute__((preserve_access_index));

struct task_struct {
  int pid;
  int tgid;
  struct signal_struct *signal;
} __attribute__((preserve_access_index));

struct vm_area_struct {
  unsigned long vm_start;
  unsigned long vm_end;
} __attribute__((preserve_access_index));

const volatile struct attach_bpf_settings settings = {};

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 22);  /* set by the loader */
} events SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 8192);
  __type(key, __u32);
  __type(value, __u8);
} followed SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} lost SEC(".maps");

static __always_inline void count_lost(void) {
  __u32 zero = 0;
  __u64 *n = bpf_map_lookup_elem(&lost, &zero);
  if (n) *n += 1;
}

/* The reader is woken only when a good part of the ring waits (it looks on
 * its own every 100 ms): a wake-up per record costs the traced thread more
 * than the record. */
static __always_inline __u64 wake_flags(void) {
  return bpf_ringbuf_query(&events, BPF_RB_AVAIL_DATA) >= settings.wake_bytes
             ? BPF_RB_FORCE_WAKEUP
             : BPF_RB_NO_WAKEUP;
}

static __always_inline int is_followed(__u64 id) {
  __u32 tgid = id >> 32;
  return bpf_map_lookup_elem(&followed, &tgid) != 0;
}

/* The registers are read straight from the BTF-typed argument: the verifier
 * makes each a guarded load, where a probe-read helper call per register
 * was most of a record's price. */
static __always_inline void fill(struct attach_bpf_record *r, __u32 kind, __u64 id,
                                 const struct pt_regs___user *regs, long ret) {
  r->kind = kind;
  r->pid = id >> 32;
  r->tid = (__u32)id;
  r->ppid = 0;
  r->ptid = 0;
  r->time = bpf_ktime_get_ns();
  r->ret = ret;
  r->nr = (__u32)regs->orig_ax;
  r->regs[0] = regs->ax;
  r->regs[1] = regs->dx;
  r->regs[2] = regs->cx;
  r->regs[3] = regs->bx;
  r->regs[4] = regs->si;
  r->regs[5] = regs->di;
  r->regs[6] = regs->bp;
  r->regs[7] = regs->sp;
  r->regs[8] = regs->r8;
  r->regs[9] = regs->r9;
  r->regs[10] = regs->r10;
  r->regs[11] = regs->r11;
  r->regs[12] = regs->r12;
  r->regs[13] = regs->r13;
  r->regs[14] = regs->r14;
  r->regs[15] = regs->r15;
  r->regs[16] = regs->ip;
  r->stack_size = 0;
  r->reserved = 0;
}

/* How far each thread's stack can be copied: its mapping's bounds, and the
 * first page above the stack pointer that is not in memory. A copy fails
 * whole at such a page, and there is one in most main threads: the kernel
 * starts the stack a random distance below the program's arguments, and
 * the gap is never written (seen: one run in two lost its stacks, and paid
 * a fault and the fallbacks at every call). Looked up once a thread, and
 * again when its stack pointer leaves the bounds or a copy fails. */
struct stack_end {
  __u64 start, end;  /* the mapping */
  __u64 readable;    /* the copy's end: below end, or at the first missing page */
};
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 16384);
  __type(key, __u32);
  __type(value, struct stack_end);
} stack_ends SEC(".maps");

static long vma_bounds(struct task_struct *task, struct vm_area_struct *vma, void *bounds) {
  ((struct stack_end *)bounds)->start = BPF_CORE_READ(vma, vm_start);
  ((struct stack_end *)bounds)->end = BPF_CORE_READ(vma, vm_end);
  return 0;
}

#define PAGE 4096ULL
/* Pages a copy can span: 65528 bytes from anywhere in a page. */
#define MAX_COPY_PAGES 17

static __always_inline int look_up_stack(__u64 sp, __u32 tid, struct stack_end *found) {
  found->start = found->end = found->readable = 0;
  if (bpf_find_vma(bpf_get_current_task_btf(), sp, vma_bounds, found, 0) != 0 || found->end <= sp)
    return -1;
  __u64 limit = sp + settings.stack_bytes;
  if (limit > found->end) limit = found->end;
  /* One byte of each page above sp's own, up to the first that faults. */
  __u64 page = (sp & ~(PAGE - 1)) + PAGE;
  found->readable = limit;
  for (int i = 0; i < MAX_COPY_PAGES; ++i) {
    if (page >= limit) break;
    unsigned char byte;
    if (bpf_probe_read_user(&byte, 1, (const void *)page) != 0) {
      found->readable = page;
      break;
    }
    page += PAGE;
  }
  bpf_map_update_elem(&stack_ends, &tid, found, BPF_ANY);
  return 0;
}

static __always_inline void copy_stack(struct attach_bpf_record *r, unsigned char *stack) {
  const __u64 sp = r->regs[7];
  struct stack_end local;
  struct stack_end *known = bpf_map_lookup_elem(&stack_ends, &r->tid);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!known || sp < known->start || sp >= known->readable) {
      if (look_up_stack(sp, r->tid, &local) != 0) break;
      known = &local;
    }
    __u64 size = known->readable - sp;
    if (size > settings.stack_bytes) size = settings.stack_bytes;
    if (size > 0 && bpf_probe_read_user(stack, size, (const void *)sp) == 0) {
      r->stack_size = size;
      return;
    }
    known = 0;  /* the mapping changed under it: looked up again */
  }
  /* The mapping could not be looked up (find_vma only tries the mapping's
   * lock, and another thread of the process may hold it): the largest of a
   * few sizes that can be copied. */
#pragma unroll
  for (int shift = 0; shift < 8; ++shift) {
    const __u32 n = settings.stack_bytes >> shift;
    if (n > 0 && bpf_probe_read_user(stack, n, (const void *)sp) == 0) {
      r->stack_size = n;
      return;
    }
  }
}

static __always_inline int made(const struct pt_regs___user *regs, long ret) {
  if (ret < 0) return 0;
  const __u64 id = bpf_get_current_pid_tgid();
  if (!is_followed(id)) return 0;
  struct attach_bpf_record *r =
      bpf_ringbuf_reserve(&events, sizeof(*r) + settings.stack_bytes, 0);
  if (!r) {
    count_lost();
    return 0;
  }
  fill(r, ATTACH_BPF_MADE, id, regs, ret);
  copy_stack(r, (unsigned char *)(r + 1));
  bpf_ringbuf_submit(r, wake_flags());
  return 0;
}

static __always_inline int ended(const struct pt_regs___user *regs, long ret) {
  const __u64 id = bpf_get_current_pid_tgid();
  if (!is_followed(id)) return 0;
  struct attach_bpf_record *r = bpf_ringbuf_reserve(&events, sizeof(*r), 0);
  if (!r) {
    count_lost();
    return 0;
  }
  fill(r, ATTACH_BPF_ENDED, id, regs, ret);
  bpf_ringbuf_submit(r, wake_flags());
  return 0;
}

/* fexit gets the wrapper's argument, the user's registers, and its result. */
#define MADE(call)                                                   \
  SEC("fexit/__x64_sys_" #call)                                      \
  int made_##call(unsigned long long *ctx) {                         \
    return made((const struct pt_regs___user *)ctx[0], (long)ctx[1]); \
  }
/* A close that failed changes nothing, but one interrupted has closed. */
#define ENDED(call, ok)                                                \
  SEC("fexit/__x64_sys_" #call)                                        \
  int ended_##call(unsigned long long *ctx) {                          \
    const long ret = (long)ctx[1];                                     \
    if (!(ok)) return 0;                                               \
    return ended((const struct pt_regs___user *)ctx[0], ret);          \
  }

MADE(open) MADE(openat) MADE(openat2) MADE(creat) MADE(open_by_handle_at)
MADE(socket) MADE(socketpair) MADE(accept) MADE(accept4)
MADE(dup) MADE(dup2) MADE(dup3) MADE(fcntl) MADE(pipe) MADE(pipe2)
MADE(eventfd) MADE(eventfd2) MADE(epoll_create) MADE(epoll_create1)
MADE(timerfd_create) MADE(signalfd) MADE(signalfd4) MADE(inotify_init) MADE(inotify_init1)
MADE(memfd_create) MADE(pidfd_open) MADE(pidfd_getfd) MADE(fanotify_init)
MADE(perf_event_open) MADE(userfaultfd) MADE(mq_open) MADE(io_uring_setup)
ENDED(close, ret == 0 || ret == -4 /* EINTR */)
ENDED(close_range, ret == 0)
ENDED(execve, ret == 0)
ENDED(execveat, ret == 0)

/* Where no program may sit on a function, one program on each call's own
 * syscall tracepoint: the kernel then puts every task on the slow system
 * call path, as with the perf events, but looks at a bitmap of the calls
 * with programs before anything else, so that other calls pay only that
 * path, and a made descriptor only its copy. */
struct syscall_exit_args {
  unsigned long long common;
  int nr;
  long ret;
};

/* A tracepoint program's 0 tells the kernel to drop the event for every
 * perf event on it, the machine's other tracers' (and another attach's
 * perf fallback) included: these return 1, which costs nothing where no
 * perf event listens. */
#define TP_MADE(call)                                                               \
  SEC("tracepoint/syscalls/sys_exit_" #call)                                        \
  int tp_made_##call(struct syscall_exit_args *args) {                              \
    if (args->ret >= 0)                                                             \
      made((const struct pt_regs___user *)bpf_task_pt_regs(bpf_get_current_task_btf()), \
           args->ret);                                                              \
    return 1;                                                                       \
  }
#define TP_ENDED(call, ok)                                                          \
  SEC("tracepoint/syscalls/sys_exit_" #call)                                        \
  int tp_ended_##call(struct syscall_exit_args *args) {                             \
    const long ret = args->ret;                                                     \
    if (ok)                                                                         \
      ended((const struct pt_regs___user *)bpf_task_pt_regs(bpf_get_current_task_btf()), \
            ret);                                                                   \
    return 1;                                                                       \
  }

TP_MADE(open) TP_MADE(openat) TP_MADE(openat2) TP_MADE(creat) TP_MADE(open_by_handle_at)
TP_MADE(socket) TP_MADE(socketpair) TP_MADE(accept) TP_MADE(accept4)
TP_MADE(dup) TP_MADE(dup2) TP_MADE(dup3) TP_MADE(fcntl) TP_MADE(pipe) TP_MADE(pipe2)
TP_MADE(eventfd) TP_MADE(eventfd2) TP_MADE(epoll_create) TP_MADE(epoll_create1)
TP_MADE(timerfd_create) TP_MADE(signalfd) TP_MADE(signalfd4) TP_MADE(inotify_init)
TP_MADE(inotify_init1) TP_MADE(memfd_create) TP_MADE(pidfd_open) TP_MADE(pidfd_getfd)
TP_MADE(fanotify_init) TP_MADE(perf_event_open) TP_MADE(userfaultfd) TP_MADE(mq_open)
TP_MADE(io_uring_setup)
TP_ENDED(close, ret == 0 || ret == -4 /* EINTR */)
TP_ENDED(close_range, ret == 0)
TP_ENDED(execve, ret == 0)
TP_ENDED(execveat, ret == 0)

static __always_inline struct attach_bpf_record *task_record(__u32 kind) {
  struct attach_bpf_record *r = bpf_ringbuf_reserve(&events, sizeof(*r), 0);
  if (!r) {
    count_lost();
    return 0;
  }
  __builtin_memset(r, 0, sizeof(*r));
  r->kind = kind;
  r->time = bpf_ktime_get_ns();
  return r;
}

SEC("tp_btf/sched_process_fork")
int on_fork(unsigned long long *ctx) {
  struct task_struct *parent = (struct task_struct *)ctx[0];
  struct task_struct *child = (struct task_struct *)ctx[1];
  __u32 ptgid = BPF_CORE_READ(parent, tgid);
  __u32 ctgid = BPF_CORE_READ(child, tgid);
  /* A new thread shares its process's table, and is followed with it. */
  if (ptgid == ctgid || !bpf_map_lookup_elem(&followed, &ptgid)) return 0;
  __u8 yes = 1;
  bpf_map_update_elem(&followed, &ctgid, &yes, BPF_ANY);
  struct attach_bpf_record *r = task_record(ATTACH_BPF_FORK);
  if (!r) return 0;
  r->pid = ctgid;
  r->tid = BPF_CORE_READ(child, pid);
  r->ppid = ptgid;
  r->ptid = BPF_CORE_READ(parent, pid);
  bpf_ringbuf_submit(r, wake_flags());
  return 0;
}

SEC("tp_btf/sched_process_exit")
int on_exit(unsigned long long *ctx) {
  struct task_struct *task = (struct task_struct *)ctx[0];
  __u32 tgid = BPF_CORE_READ(task, tgid);
  if (!bpf_map_lookup_elem(&followed, &tgid)) return 0;
  /* Only the last thread ends the process; its number may be given to
   * another process after that, which is not followed. */
  if (BPF_CORE_READ(task, signal, live.counter) != 0) return 0;
  bpf_map_delete_elem(&followed, &tgid);
  struct attach_bpf_record *r = task_record(ATTACH_BPF_EXIT);
  if (!r) return 0;
  r->pid = tgid;
  r->tid = tgid;
  bpf_ringbuf_submit(r, wake_flags());
  return 0;
}

SEC("tp_btf/sched_process_exec")
int on_exec(unsigned long long *ctx) {
  struct task_struct *task = (struct task_struct *)ctx[0];
  __u32 tgid = BPF_CORE_READ(task, tgid);
  if (!bpf_map_lookup_elem(&followed, &tgid)) return 0;
  struct attach_bpf_record *r = task_record(ATTACH_BPF_EXEC);
  if (!r) return 0;
  r->pid = tgid;
  r->tid = BPF_CORE_READ(task, pid);
  bpf_ringbuf_submit(r, wake_flags());
  return 0;
}
