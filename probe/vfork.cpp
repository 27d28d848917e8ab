// vfork stays vfork: the child borrows its parent's memory and runs while the
// parent's thread waits, so a child that reports a failed exec through a
// variable is understood by its parent, and a large parent starts a child
// without copying its page tables.
//
// The child borrows the thread's stack too, below the caller's frame: once the
// child has returned from vfork and made calls of its own, whatever lay there
// is gone, the return address of any frame between the program and the C
// library's vfork included. So the probe's vfork is a few instructions of
// assembly with no frame of its own across the system call: the program's
// return address goes into a per-thread slot before the C library's vfork
// runs, and each of the two returns (child first, then the parent) takes it
// from there. The C library's vfork keeps its own return address in a
// register, which the kernel gives back to the parent as it was.
//
// While the slot is taken, the thread is a vfork child's: the parent's thread
// is stopped in the kernel until the child has exec'd or exited, so nothing
// else runs on that thread's state. The child's calls then go straight to the
// C library (its records, marks and mirror are the parent's memory), and
// whatever the child did to the thread's state (a call left by exec, a
// handler that never returned) is put back when the parent returns.
#include <errno.h>
#include <unistd.h>

#include "exec_env.h"
#include "runtime.h"

namespace probe {

__thread unsigned t_vfork_depth __attribute__((tls_model("initial-exec")));

namespace {

// A vfork child may itself vfork (nothing forbids it on Linux); each level
// keeps its own slot, and the parent of each level finds its own again.
constexpr unsigned kVforkDepth = 4;

// What a child made before its exec (most make none, or dup2 onto 0-2 only).
constexpr unsigned kMadeRemembered = 8;

struct VforkSlot {
  void* return_to;
  ThreadState state;
  int made[kMadeRemembered];
  unsigned made_count;  // past kMadeRemembered: more than remembered
};
__thread VforkSlot t_slots[kVforkDepth] __attribute__((tls_model("initial-exec")));

using VforkFn = pid_t (*)();

}  // namespace

void vfork_child_made(int fd) {
  VforkSlot& slot = t_slots[t_vfork_depth - 1];
  if (slot.made_count < kMadeRemembered) slot.made[slot.made_count] = fd;
  if (slot.made_count <= kMadeRemembered) ++slot.made_count;
}

bool vfork_child_remade(int fd) {
  const VforkSlot& slot = t_slots[t_vfork_depth - 1];
  if (slot.made_count > kMadeRemembered) return true;
  for (unsigned i = 0; i < slot.made_count; ++i)
    if (slot.made[i] == fd) return true;
  return false;
}

}  // namespace probe

// Before the system call, on the caller's stack: takes the slot and returns
// the next vfork, or null (errno EAGAIN) when every slot is taken.
extern "C" __attribute__((visibility("hidden"), used)) void* probe_vfork_enter(void* return_to) {
  using namespace probe;
  static Real<VforkFn> real{"vfork"};
  VforkFn next = real.get();
  // No other definition at all: fork has the semantics a vfork may have.
  if (next == nullptr) next = fork;
  if (t_vfork_depth >= kVforkDepth) {
    errno = EAGAIN;
    return nullptr;
  }
  VforkSlot& slot = t_slots[t_vfork_depth];
  slot.return_to = return_to;
  slot.state = t_state;
  slot.made_count = 0;
  ++t_vfork_depth;
  return reinterpret_cast<void*>(next);
}

// After each return of the next vfork: where to return to. The parent (or a
// vfork that failed) gives the slot back; the child keeps it until its exec
// or exit ends the borrowing.
extern "C" __attribute__((visibility("hidden"), used)) void* probe_vfork_return(long result) {
  using namespace probe;
  const int saved_errno = errno;
  VforkSlot& slot = t_slots[t_vfork_depth - 1];
  void* const return_to = slot.return_to;
  if (result != 0) {
    t_state = slot.state;
    --t_vfork_depth;
    env_after_vfork();
  }
  errno = saved_errno;
  return return_to;
}

#if defined(__x86_64__)
// The program's return address stays on its stack until the slot is taken, so
// a refused vfork returns as usual; then it is dropped, and the next vfork is
// called from the program's own stack pointer. The result waits on the stack
// across the second call: by then the stack is the returning process's own.
asm(R"(
  .text
  .globl vfork
  .type vfork, @function
  .p2align 4
vfork:
  movq (%rsp), %rdi
  subq $8, %rsp
  call probe_vfork_enter
  addq $8, %rsp
  testq %rax, %rax
  je 1f
  addq $8, %rsp
  call *%rax
  pushq %rax
  subq $8, %rsp
  movslq %eax, %rdi
  call probe_vfork_return
  movq %rax, %r11
  addq $8, %rsp
  popq %rax
  jmp *%r11
1:
  movl $-1, %eax
  ret
  .size vfork, .-vfork
)");
#elif defined(__arm__)
// The return address is in lr, which each call below replaces: it waits on the
// stack while the slot is taken (the stack is still the caller's alone then),
// and in the slot across the system call. Targets are reached by address and
// blx, so that ARM and Thumb code meet without veneers; written in the
// instruction set that the compiler uses.
#if defined(__thumb__)
#define PROBE_VFORK_MODE ".thumb\n  .thumb_func\n"
#define PROBE_VFORK_PC_BIAS "4"
#define PROBE_VFORK_ADD_PC(reg) "add " reg ", pc\n"
#else
#define PROBE_VFORK_MODE ".arm\n"
#define PROBE_VFORK_PC_BIAS "8"
#define PROBE_VFORK_ADD_PC(reg) "add " reg ", pc, " reg "\n"
#endif
asm(R"(
  .text
  .syntax unified
  .globl vfork
  .type vfork, %function
  .p2align 2
  )" PROBE_VFORK_MODE R"(
vfork:
  push {r0, lr}
  mov r0, lr
  ldr ip, .Lprobe_vfork_enter
.Lprobe_vfork_enter_pc:
  )" PROBE_VFORK_ADD_PC("ip") R"(
  blx ip
  mov ip, r0
  pop {r0, lr}
  cmp ip, #0
  beq 1f
  blx ip
  push {r0, r1}
  ldr r1, .Lprobe_vfork_return
.Lprobe_vfork_return_pc:
  )" PROBE_VFORK_ADD_PC("r1") R"(
  blx r1
  mov ip, r0
  pop {r0, r1}
  bx ip
1:
  mvn r0, #0
  bx lr
  .p2align 2
.Lprobe_vfork_enter:
  .word probe_vfork_enter - (.Lprobe_vfork_enter_pc + )" PROBE_VFORK_PC_BIAS R"()
.Lprobe_vfork_return:
  .word probe_vfork_return - (.Lprobe_vfork_return_pc + )" PROBE_VFORK_PC_BIAS R"()
  .size vfork, .-vfork
)");
#else
// Elsewhere a child that shares the parent's memory cannot be told apart
// safely: vfork runs as fork, which is what a vfork may be.
PROBE_EXPORT pid_t vfork() noexcept { return fork(); }
#endif
