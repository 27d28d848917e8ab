// Programs for the probe's end-to-end tests, one per mode (argv[1]). Each leaks a
// known number of descriptors from functions whose names the tests look for.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <mqueue.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
// Some C libraries' copy of this header leaves out the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "raw_syscall.h"

#define NOINLINE __attribute__((noinline))

extern char** environ;

namespace {
std::string g_self;
// Stored after each open, so that no leaking function ends in a tail call and
// each keeps a frame of its own.
volatile int g_last_fd;
}

NOINLINE int kept(int fd) {
  g_last_fd = fd;
  return fd;
}

// One of 2^depth code paths, chosen by the bits of path: each ends in an open
// and close from a stack of its own, as a long-lived server's requests do.
NOINLINE void walk_path(int depth, unsigned path);
NOINLINE void path_left(int depth, unsigned path) {
  walk_path(depth, path);
  asm volatile("");  // no tail call: the frame stays on the stack
}
NOINLINE void path_right(int depth, unsigned path) {
  walk_path(depth, path);
  asm volatile("");
}
NOINLINE void walk_path(int depth, unsigned path) {
  if (depth == 0) {
    close(open("/dev/null", O_RDONLY));
  } else if ((path & 1) != 0) {
    path_right(depth - 1, path >> 1);
  } else {
    path_left(depth - 1, path >> 1);
  }
  asm volatile("");
}

// As walk_path, but the descriptor stays open: the stack is one of 2^depth
// that a program holds at once.
NOINLINE int hold_path(int depth, unsigned path);
NOINLINE int hold_left(int depth, unsigned path) {
  const int fd = hold_path(depth, path);
  asm volatile("");
  return fd;
}
NOINLINE int hold_right(int depth, unsigned path) {
  const int fd = hold_path(depth, path);
  asm volatile("");
  return fd;
}
NOINLINE int hold_path(int depth, unsigned path) {
  int fd;
  if (depth == 0) {
    fd = open("/dev/null", O_RDONLY);
  } else if ((path & 1) != 0) {
    fd = hold_right(depth - 1, path >> 1);
  } else {
    fd = hold_left(depth - 1, path >> 1);
  }
  asm volatile("");
  return fd;
}

// Standard numbers the program makes itself: a file on 0 after close(0), a
// dup of 2 landing on 1.
NOINLINE int leak_on_standard_zero() {
  close(0);
  return kept(open("/dev/null", O_RDONLY));
}
NOINLINE int dup_onto_standard_one() {
  close(1);
  return kept(dup(2));
}

// A descriptor made elsewhere, handed on by dup so that the leak has this stack.
NOINLINE int leak_in_forked_child_fd(int fd) {
  const int copy = kept(dup(fd));
  close(fd);
  return copy;
}
NOINLINE int leak_in_parent_fd(int fd) {
  const int copy = kept(dup(fd));
  close(fd);
  return copy;
}

NOINLINE int leak_in_parent() { return kept(open("/dev/null", O_RDONLY)) + 0 * g_last_fd; }
NOINLINE int leak_in_forked_child() { return kept(open("/dev/zero", O_RDONLY)) + 0 * g_last_fd; }
NOINLINE int leak_after_exec() {
  return kept(open("/dev/null", O_RDONLY | O_CLOEXEC)) + 0 * g_last_fd;
}
NOINLINE int leak_kept_by_vfork_child() { return kept(open("/dev/zero", O_RDONLY)) + 0 * g_last_fd; }
NOINLINE int leak_replaced_in_vfork_child() { return kept(open("/dev/null", O_RDONLY)) + 0 * g_last_fd; }
NOINLINE int leak_before_kill() { return kept(open("/dev/null", O_RDONLY)) + 0 * g_last_fd; }
// Numbers past the mirror's first page of slots (0 to 1023), each on a page
// of its own: the parent's, which its child holds, and the child's, below
// the reserve (2047 once the parent's number has moved it), so that the two
// processes' reserves stay alike.
constexpr int kHighInParent = 3000;
constexpr int kHighInChild = 1500;
NOINLINE int leak_high_in_parent() {
  const int fd = open("/dev/null", O_RDONLY);
  const int high = dup2(fd, kHighInParent);
  close(fd);
  return kept(high);
}
NOINLINE int leak_high_in_forked_child() {
  const int fd = open("/dev/zero", O_RDONLY);
  const int high = dup2(fd, kHighInChild);
  close(fd);
  return kept(high);
}

// The probe's baseline marker; null where the probe is not loaded.
extern "C" void stacktally_baseline(void) __attribute__((weak));

NOINLINE int open_at_start_up() { return kept(open("/dev/null", O_RDONLY)) + 0 * g_last_fd; }
NOINLINE int leak_after_baseline() { return kept(open("/dev/zero", O_RDONLY)) + 0 * g_last_fd; }

NOINLINE void close_everything() {
  int fds[2];
  if (pipe(fds) == 0) {
    close(fds[0]);
    close(fds[1]);
  }
  for (int i = 0; i < 20; ++i) {
    int fd = open("/dev/null", O_RDONLY);
    int copy = dup(fd);
    close(copy);
    close(fd);
  }
  if (FILE* f = fopen("/dev/null", "r")) fclose(f);
}

// Every thread opens and closes a few hundred times alongside the others, and
// leaks exactly one descriptor along the same code path.
NOINLINE int leak_from_thread() { return kept(open("/dev/null", O_RDONLY)) + 0 * g_last_fd; }
NOINLINE void thread_body(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0) close(fd);
  }
  leak_from_thread();
}

// The descriptor that dup2 replaces is one descriptor, recorded at the dup2.
NOINLINE int replace_with_dup2() {
  int a = open("/dev/null", O_RDONLY);
  int b = open("/dev/zero", O_RDONLY);
  dup2(a, b);
  dup2(b, b);
  close(a);
  return b;
}

// ---- one mechanism each: every one leaves exactly one descriptor (>= 3) open,
// made in a function named leak_by_<mechanism> where a stack can be had.

NOINLINE int leak_by_open() { return kept(open("/dev/null", O_RDONLY | O_CLOEXEC)); }

NOINLINE int leak_by_recvmsg() {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  int sent = fcntl(0, F_DUPFD_CLOEXEC, 3);
  char byte = 'x';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(header), &sent, sizeof(int));
  sendmsg(sv[0], &message, 0);
  close(sent);
  close(sv[0]);
  msghdr in{};
  in.msg_iov = &iov;
  in.msg_iovlen = 1;
  in.msg_control = control;
  in.msg_controllen = sizeof(control);
  recvmsg(sv[1], &in, MSG_CMSG_CLOEXEC);
  close(sv[1]);
  int got;
  memcpy(&got, CMSG_DATA(CMSG_FIRSTHDR(&in)), sizeof(int));
  return kept(got);
}

NOINLINE int leak_by_syscall_openat() {
  return kept(static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC)));
}

NOINLINE int leak_by_syscall_memfd() {
  return kept(static_cast<int>(syscall(SYS_memfd_create, "fixture", MFD_CLOEXEC)));
}

// Two made, one closed through syscall(): only the other may show.
NOINLINE int leak_by_open_beside_a_syscall_close() {
  int closed = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int fd = kept(open("/dev/zero", O_RDONLY | O_CLOEXEC));
  syscall(SYS_close, closed);
  return fd;
}

// Closed behind every wrapper: the stale record must not read as a leak.
NOINLINE int leak_by_open_beside_an_unseen_close() {
  int closed = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int fd = kept(open("/dev/zero", O_RDONLY | O_CLOEXEC));
  fieldprobe::raw_syscall(SYS_close, closed);
  return fd;
}

NOINLINE int leak_by_pidfd_open() { return kept(pidfd_open(getpid(), 0)); }
NOINLINE int leak_by_posix_openpt() { return kept(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)); }
NOINLINE int leak_by_openpty() {
  int master = -1, slave = -1;
  openpty(&master, &slave, nullptr, nullptr, nullptr);
  close(slave);
  return kept(master);
}
NOINLINE int leak_by_forkpty() {
  int master = -1;
  pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return kept(master);
}
NOINLINE int leak_by_shm_open() {
  std::string name = "/fixture-shm-" + std::to_string(getpid());
  int fd = shm_open(name.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  shm_unlink(name.c_str());
  return kept(fd);
}
NOINLINE int leak_by_mq_open() {
  std::string name = "/fixture-mq-" + std::to_string(getpid());
  int fd = mq_open(name.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600, nullptr);
  mq_unlink(name.c_str());
  return kept(fd);
}
// Made where the probe sees nothing: a system call straight to the kernel.
NOINLINE int leak_by_unseen_call() {
  return kept(static_cast<int>(
      fieldprobe::raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDONLY | O_CLOEXEC)));
}

// Made inside a signal handler, where the probe records no stack.
volatile int g_from_handler = -1;
void open_in_handler(int) { g_from_handler = open("/dev/null", O_RDONLY | O_CLOEXEC); }
NOINLINE int leak_by_signal_handler() {
  struct sigaction action {};
  action.sa_handler = open_in_handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
  raise(SIGUSR1);
  return kept(g_from_handler);
}

struct Mechanism {
  const char* name;
  int (*leak)();
};
const Mechanism kMechanisms[] = {
    {"open", leak_by_open},
    {"recvmsg", leak_by_recvmsg},
    {"syscall_openat", leak_by_syscall_openat},
    {"syscall_memfd", leak_by_syscall_memfd},
    {"syscall_close", leak_by_open_beside_a_syscall_close},
    {"unseen_close", leak_by_open_beside_an_unseen_close},
    {"pidfd_open", leak_by_pidfd_open},
    {"posix_openpt", leak_by_posix_openpt},
    {"openpty", leak_by_openpty},
    {"forkpty", leak_by_forkpty},
    {"shm_open", leak_by_shm_open},
    {"mq_open", leak_by_mq_open},
    {"unseen", leak_by_unseen_call},
    {"signal_handler", leak_by_signal_handler},
};

NOINLINE int leak_by_open_many(int n) {
  int last = -1;
  for (int i = 0; i < n; ++i) last = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return kept(last);
}

NOINLINE int leak_across_exec() { return kept(open("/dev/null", O_RDONLY)); }

// Everything at once: threads making and closing descriptors through many
// calls, a timer signal whose handler opens and closes, forks whose children
// close what they inherited and exec. Only leak_on_purpose's three stay open.
NOINLINE int leak_on_purpose() { return kept(open("/dev/null", O_RDONLY)) + 0 * g_last_fd; }

volatile sig_atomic_t g_handler_failures = 0;
void on_timer(int) {
  int fd = open("/dev/null", O_RDONLY);
  int pair[2];
  if (fd < 0 || close(fd) != 0) g_handler_failures = 1;
  if (pipe(pair) == 0) {
    close(pair[0]);
    close(pair[1]);
  }
}

void churn_once(int i, int high) {
  int fds[2];
  switch (i % 10) {
    case 0: close(open("/dev/null", O_RDONLY)); break;
    case 1: close(openat(AT_FDCWD, "/dev/zero", O_RDONLY | O_CLOEXEC)); break;
    case 2: close(socket(AF_UNIX, SOCK_DGRAM, 0)); break;
    case 3:
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) close(fds[0]), close(fds[1]);
      break;
    case 4:
      if (pipe2(fds, O_CLOEXEC) == 0) {
        int copy = dup(fds[0]);
        if (dup2(fds[1], high) == high) close(high);
        close(copy), close(fds[0]), close(fds[1]);
      }
      break;
    case 5: {
      int fd = open("/dev/null", O_RDONLY);
      close(fcntl(fd, F_DUPFD_CLOEXEC, 100));
      close(fd);
      break;
    }
    case 6: close(eventfd(0, 0)); break;
    case 7:
      if (FILE* f = fopen("/dev/null", "r")) fclose(f);
      break;
    case 8:
      if (DIR* d = opendir("/")) closedir(d);
      break;
    case 9:
      close(epoll_create1(0));
      close(memfd_create("stress", 0));
      break;
  }
}

std::atomic<int> g_workers_done{0};
void* stress_worker(void* arg) {
  const int id = static_cast<int>(reinterpret_cast<intptr_t>(arg) >> 16);
  const int rounds = static_cast<int>(reinterpret_cast<intptr_t>(arg) & 0xffff);
  for (int i = 0; i < rounds; ++i) churn_once(i + id, 3000 + id);
  g_workers_done.fetch_add(1);
  // Parked, not ended: the process ends with its workers still there.
  for (;;) pause();
  return nullptr;
}

[[noreturn]] void exec_self(const char* mode);

int stress(int rounds) {
  struct sigaction action {};
  action.sa_handler = on_timer;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGALRM, &action, nullptr) != 0) return 2;
  itimerval every{{0, 500}, {0, 500}};
  if (setitimer(ITIMER_REAL, &every, nullptr) != 0) return 2;
  const int kWorkers = 4;
  for (intptr_t id = 0; id < kWorkers; ++id) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, stress_worker, reinterpret_cast<void*>(id << 16 | rounds)) != 0)
      return 2;
    pthread_detach(thread);
  }
  int forks = 0;
  while (g_workers_done.load() < kWorkers || forks < 4) {
    pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
      // Every number: a worker's dup2 onto 3000 and up, without close-on-exec,
      // would go along into the new image, and be reported there as kept open
      // across the exec.
      closefrom(3);
      exec_self("exec-child");
    }
    ++forks;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 3;
  }
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  for (int i = 0; i < 3; ++i) leak_on_purpose();
  printf("forks %d\n", forks);
  return g_handler_failures ? 1 : 0;
}

// A child of clone(CLONE_FILES) without CLONE_VM makes and closes numbers in
// its parent's table: it leaks one of its own, and closes one of the
// parent's and makes the number again.
NOINLINE int made_before_clone() { return kept(open("/dev/null", O_RDONLY)); }
NOINLINE int leak_in_shared_table() { return kept(open("/dev/null", O_RDONLY)); }
NOINLINE int remake_in_shared_table(int fd) {
  close(fd);
  return kept(open("/dev/zero", O_RDONLY));
}
NOINLINE int remade_by_parent(int fd) {
  close(fd);
  return kept(open("/dev/null", O_RDONLY));
}

struct SharedTableChild {
  int parents;
  bool by_exit;
  bool killed = false;  // dies by SIGKILL once it has made them
  int ready = -1;       // where it says so, then lives on a while
  int unshares = 0;  // through 1: close_range(), 2: syscall(), 3: unshare() and close()
  int made = -1, remade = -1;
};

int shared_table_child(void* p) {
  auto* c = static_cast<SharedTableChild*>(p);
  c->made = leak_in_shared_table();
  c->remade = remake_in_shared_table(c->parents);
  // The numbers, for the parent (the child's memory is its own).
  if (c->made < 0 || c->remade != c->parents) _exit(3);
  // A table of its own, its copy of the child's leak closed there: the
  // parent's still holds it.
  if (c->unshares == 1 && close_range(c->made, c->made, CLOSE_RANGE_UNSHARE) != 0) _exit(4);
  if (c->unshares == 2 && syscall(SYS_close_range, c->made, c->made, CLOSE_RANGE_UNSHARE) != 0) _exit(4);
  if (c->unshares == 3 && (unshare(CLONE_FILES) != 0 || close(c->made) != 0)) _exit(4);
  if (c->killed) kill(getpid(), SIGKILL);
  if (c->ready >= 0) {
    if (write(c->ready, "r", 1) != 1) _exit(5);
    sleep(2);
  }
  if (c->by_exit) _exit(0);
  return 0;
}

// clone3's arguments as of its first version (the C library has no clone3).
struct CloneArgs {
  uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
};

int clone_files(const std::string& how) {
  // The pipe's ends are made before the parent's number is: the child's
  // leak is then the lowest number above it.
  int ready[2] = {-1, -1};
  if (how == "parent-first" && pipe2(ready, O_CLOEXEC) != 0) return 5;
  SharedTableChild child{made_before_clone(), how == "exit", how == "killed", ready[1]};
  child.unshares = how == "unshare" ? 1 : how == "unshare-raw" ? 2 : how == "unshare-call" ? 3 : 0;
  pid_t pid = -1;
  if (how == "clone3") {
    // As LTP calls it: through syscall(), the child going on from the call
    // on a copy of its parent's stack.
    CloneArgs args{};
    args.flags = CLONE_FILES;
    args.exit_signal = SIGCHLD;
    pid = static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof(args)));
    if (pid == 0) {
      child.by_exit = true;
      shared_table_child(&child);
    }
  } else {
    const size_t size = 256 * 1024;
    void* stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return 5;
    pid = clone(shared_table_child, static_cast<char*>(stack) + size, CLONE_FILES | SIGCHLD, &child);
  }
  if (pid < 0) return 5;
  // The parent ends while the child still runs: its dump has what the child
  // made so far.
  if (how == "parent-first") {
    char r = 0;
    const bool said = read(ready[0], &r, 1) == 1;
    close(ready[0]);
    close(ready[1]);
    return said ? 0 : 6;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 6;
  if (how == "killed" ? !WIFSIGNALED(status) : !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 6;
  // The child's number, the lowest after the parent's: made again here after
  // the child ended, it is the parent's own.
  if (how == "parent-remakes" && remade_by_parent(child.parents + 1) != child.parents + 1) return 7;
  return 0;
}

// A clone that shares no table goes through as it came, its optional
// arguments included: the parent's copy of the child's id is written.
int clone_child_exits(void*) { _exit(0); }

int clone_plain() {
  const size_t size = 256 * 1024;
  void* stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return 5;
  pid_t tid = 0;
  const pid_t pid =
      clone(clone_child_exits, static_cast<char*>(stack) + size, CLONE_PARENT_SETTID | SIGCHLD, nullptr, &tid);
  if (pid < 0) return 5;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 6;
  return tid == pid ? 0 : 8;
}

[[noreturn]] void exec_self(const char* mode) {
#ifdef PROBE_FIXTURE_EMULATOR
  execl(PROBE_FIXTURE_EMULATOR, PROBE_FIXTURE_EMULATOR, g_self.c_str(), mode, (char*)nullptr);
#else
  execl(g_self.c_str(), g_self.c_str(), mode, (char*)nullptr);
#endif
  _exit(126);
}

int main(int argc, char** argv) {
  g_self = argv[0];
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "close-all") {
    close_everything();
    return 0;
  }
  if (mode == "fork-exec") {
    leak_in_parent();
    pid_t forked = fork();
    if (forked == 0) {
      leak_in_forked_child();
      exit(0);
    }
    pid_t execed = fork();
    if (execed == 0) exec_self("after-exec");
    int status = 0;
    waitpid(forked, &status, 0);
    waitpid(execed, &status, 0);
    return 0;
  }
  // The vfork child closes one of its parent's descriptors and replaces
  // another before its exec: neither may change what the parent holds.
  if (mode == "vfork-exec") {
    const int closed = leak_in_parent();
    const int kept_open = leak_kept_by_vfork_child();
    const int replaced = leak_replaced_in_vfork_child();
    pid_t execed = vfork();
    if (execed == 0) {
      close(closed);
      dup2(kept_open, replaced);
      exec_self("after-exec");
    }
    int status = 0;
    waitpid(execed, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
  }
  if (mode == "after-exec") {
    leak_after_exec();
    leak_after_exec();
    return 0;
  }
  if (mode == "threads") {
    const int kThreads = 8;
    int rounds = argc > 2 ? atoi(argv[2]) : 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(thread_body, rounds);
    for (auto& t : threads) t.join();
    return 0;
  }
  if (mode == "dup2") {
    replace_with_dup2();
    return 0;
  }
  if (mode == "standard-made" || mode == "standard-made-then-kill") {
    if (leak_on_standard_zero() != 0 || dup_onto_standard_one() != 1) return 5;
    if (mode == "standard-made-then-kill") kill(getpid(), SIGKILL);
    return 0;
  }
  if (mode == "pipe-holder-gone" || mode == "pipe-holder-stays") {
    // A child holds a pipe's write end and leaks it; the parent leaks the
    // read end, and dumps after the child has ended and been reaped (or
    // while the child still runs, waiting on the parent's end).
    int ends[2], gate[2];
    if (pipe(ends) != 0 || pipe(gate) != 0) return 5;
    pid_t child = fork();
    if (child == 0) {
      close(ends[0]);
      close(gate[1]);
      const int kept_end = leak_in_forked_child_fd(ends[1]);
      if (mode == "pipe-holder-stays") {
        char c;
        // Until the parent has dumped: its end of the gate closes as it exits.
        while (read(gate[0], &c, 1) > 0) {
        }
      }
      _exit(kept_end >= 0 ? 0 : 1);
    }
    close(ends[1]);
    close(gate[0]);
    if (mode == "pipe-holder-gone") {
      close(gate[1]);
      waitpid(child, nullptr, 0);
    }
    leak_in_parent_fd(ends[0]);
    return 0;
  }
  if (mode == "many-paths-then-kill") {
    // 1500 distinct stacks made and closed, then one leak, then SIGKILL: the
    // report has only the mirror, which must still hold the leak's stack.
    for (unsigned path = 0; path < 1500; ++path) walk_path(11, path);
    leak_in_parent();
    kill(getpid(), SIGKILL);
  }
  if (mode == "closed-paths-then-many-held") {
    // Stacks whose descriptors all closed, then nearly as many distinct
    // stacks held at once as the mirror has groups, then SIGKILL: what the
    // closed ones left must not keep a held one from its group.
    for (unsigned path = 0; path < 64; ++path) walk_path(11, path);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    if (limit.rlim_cur < 1100 || setrlimit(RLIMIT_NOFILE, &limit) != 0) return 77;
    for (unsigned path = 0; path < 1020; ++path)
      if (hold_path(10, path) < 0) return 1;
    kill(getpid(), SIGKILL);
  }
  if (mode == "kill-self") {
    // A child that exits normally, then the parent dies by SIGKILL: the child's
    // record must survive in the report, and the parent cannot dump at all.
    pid_t child = fork();
    if (child == 0) {
      leak_in_forked_child();
      exit(0);
    }
    waitpid(child, nullptr, 0);
    leak_before_kill();
    kill(getpid(), SIGKILL);
  }
  if (mode == "fork-kill-child") {
    // A child that holds what its parent made and dies where it cannot dump.
    leak_in_parent();
    pid_t child = fork();
    if (child == 0) {
      leak_in_forked_child();
      kill(getpid(), SIGKILL);
    }
    waitpid(child, nullptr, 0);
    return 0;
  }
  if (mode == "fork-kill-child-high") {
    // As fork-kill-child, on numbers whose slots lie past the first page.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max <= static_cast<rlim_t>(kHighInParent)) return 77;
    if (limit.rlim_cur <= static_cast<rlim_t>(kHighInParent)) {
      limit.rlim_cur = kHighInParent + 1;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 77;
    }
    if (leak_high_in_parent() != kHighInParent) return 5;
    pid_t child = fork();
    if (child == 0) {
      if (leak_high_in_forked_child() != kHighInChild) _exit(5);
      kill(getpid(), SIGKILL);
    }
    waitpid(child, nullptr, 0);
    return 0;
  }
  if (mode == "exec-keeps-then-kill") {
    leak_across_exec();
    exec_self("kill-now");
  }
  if (mode == "kill-now") {
    leak_before_kill();
    kill(getpid(), SIGKILL);
  }
  if (mode == "term-self") {
    leak_before_kill();
    leak_before_kill();
    kill(getpid(), SIGTERM);
    pause();
  }
  if (mode == "own-fds") {
    // What the process holds before it has done anything: descriptors the loaded
    // libraries made for themselves.
    if (DIR* d = opendir("/proc/self/fd")) {
      int mine = dirfd(d);
      while (dirent* e = readdir(d)) {
        int fd = atoi(e->d_name);
        if (e->d_name[0] != '.' && fd > 2 && fd != mine) printf("%d ", fd);
      }
      closedir(d);
    }
    printf("\n");
    return 0;
  }
  if (mode == "hold-and-wait") {
    // Holds two descriptors, says so, and waits for a line on standard input.
    leak_before_kill();
    leak_before_kill();
    printf("ready\n");
    fflush(stdout);
    char line[16];
    if (fgets(line, sizeof(line), stdin) == nullptr) return 1;
    return 0;
  }
  if (mode == "hold-then-read") {
    // As hold-and-wait, but reads only a second after saying so: a line typed
    // meanwhile waits for it, with no reader at the terminal.
    leak_before_kill();
    leak_before_kill();
    printf("ready\n");
    fflush(stdout);
    sleep(1);
    char line[16];
    if (fgets(line, sizeof(line), stdin) == nullptr) return 1;
    return 0;
  }
  if (mode == "block-in") {
    // Holds two descriptors, says so, then blocks once in sleep, poll or read
    // (argv[2]) with a handler on every signal it can catch, and tells what
    // reached it: a live report must deliver nothing and interrupt nothing.
    static volatile sig_atomic_t caught = 0;
    struct sigaction action {};
    action.sa_handler = [](int) { caught = caught + 1; };
    sigemptyset(&action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD) sigaction(sig, &action, nullptr);
    leak_before_kill();
    leak_before_kill();
    printf("ready\n");
    fflush(stdout);
    const std::string how = argc > 2 ? argv[2] : "";
    int interrupted = 0;
    if (how == "sleep") {
      interrupted = sleep(2) != 0;
    } else if (how == "poll") {
      pollfd none{-1, 0, 0};
      interrupted = poll(&none, 1, 2000) < 0 && errno == EINTR;
    } else {
      char c;
      interrupted = read(0, &c, 1) < 0 && errno == EINTR;
    }
    printf("caught %d interrupted %d\n", static_cast<int>(caught), interrupted);
    return 0;
  }
  if (mode == "early") {
    // What the preloaded early_calls library got from calls made before the
    // probe's initialiser ran.
    auto* result = static_cast<int*>(dlsym(RTLD_DEFAULT, "probe_early_result"));
    if (result == nullptr) return 2;
    printf("early %d\n", *result);
    return *result >= 0 ? 0 : 1;
  }
  if (mode == "one" && argc > 2) {
    for (const Mechanism& m : kMechanisms) {
      if (strcmp(argv[2], m.name) != 0) continue;
      errno = 0;
      if (m.leak() >= 3) {
        // How it ends (argv[3]): killed, where no dump can run, or waiting for
        // a line so that it can be looked at while it runs.
        const std::string ending = argc > 3 ? argv[3] : "";
        if (ending == "kill") kill(getpid(), SIGKILL);
        if (ending == "wait") {
          printf("ready\n");
          fflush(stdout);
          char line[16];
          if (fgets(line, sizeof(line), stdin) == nullptr) return 1;
        }
        return 0;
      }
      // Refused here (no terminal devices in a sandbox...): the test says so.
      fprintf(stderr, "probe_fixture: %s failed: %s\n", m.name, strerror(errno));
      return 5;
    }
    fprintf(stderr, "probe_fixture: unknown mechanism '%s'\n", argv[2]);
    return 2;
  }
  if (mode == "many" && argc > 2) {
    const int n = atoi(argv[2]);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < static_cast<rlim_t>(n) + 64) return 5;
    limit.rlim_cur = static_cast<rlim_t>(n) + 64;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 5;
    return leak_by_open_many(n) >= 3 ? 0 : 4;
  }
  if (mode == "clone-files") return clone_files(argc > 2 ? argv[2] : "return");
  if (mode == "clone-plain") return clone_plain();
  if (mode == "spawn-keeps" || mode == "system-keeps" || mode == "popen-keeps") {
    // A descriptor without close-on-exec goes along into a child started by
    // posix_spawn, system() or popen(); the parent closes its own copy once the
    // child has ended, so the child's is the only leak. argv[2] says what the
    // program did to its environment first: emptied it, or built one of its own.
    const int fd = leak_across_exec();
    const std::string env = argc > 2 ? argv[2] : "";
    static char path_only[] = "PATH=/usr/bin:/bin";
    static char* own_environment[] = {path_only, nullptr};
    if (env == "cleared") clearenv();
    if (env == "rebuilt") environ = own_environment;
    // The shell execs the fixture: sh's image, then the fixture's.
    const std::string command = "exec '" + g_self + "' noop";
    if (mode == "spawn-keeps") {
      char* args[] = {const_cast<char*>(g_self.c_str()), const_cast<char*>("noop"), nullptr};
      pid_t child = -1;
      if (posix_spawn(&child, g_self.c_str(), nullptr, nullptr, args, environ) != 0) return 5;
      waitpid(child, nullptr, 0);
    } else if (mode == "system-keeps") {
      if (system(command.c_str()) != 0) return 5;
    } else {
      FILE* shell = popen(command.c_str(), "r");
      if (shell == nullptr || pclose(shell) != 0) return 5;
    }
    close(fd);
    // The program's environment is as it left it.
    if (env == "cleared" && environ != nullptr) return 6;
    if (env == "rebuilt" && (environ != own_environment || environ[0] != path_only || environ[1] != nullptr))
      return 6;
    return 0;
  }
  if (mode == "system-threads") {
    // Threads starting shells at once from an emptied environment: every
    // shell runs, and environ ends as the program made it. Then one more
    // sets a variable while a system() runs (after its shell has started,
    // when the C library no longer reads environ): the edit stands.
    alarm(120);  // a watchdog: a lost wake-up or a deadlock ends the run
    clearenv();
    const int rounds = argc > 2 ? atoi(argv[2]) : 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> shells;
    for (int t = 0; t < 4; ++t)
      shells.emplace_back([&, t] {
        for (int i = 0; i < rounds; ++i) {
          if (t % 2 == 0) {
            if (system("exit 0") != 0) ++failures;
          } else {
            FILE* f = popen("echo x", "r");
            char line[8] = {};
            if (f == nullptr || fgets(line, sizeof(line), f) == nullptr || pclose(f) != 0) ++failures;
          }
        }
      });
    for (std::thread& t : shells) t.join();
    const bool emptied = environ == nullptr;
    // The pipes above 9, the shell's ends on 8 and 9 (a shell's redirections
    // name one digit).
    int started[2], go_on[2];
    if (pipe2(started, O_CLOEXEC) != 0 || pipe2(go_on, O_CLOEXEC) != 0) return 5;
    for (int* end : {&started[0], &started[1], &go_on[0], &go_on[1]}) {
      const int moved = fcntl(*end, F_DUPFD_CLOEXEC, 10);
      close(*end);
      *end = moved;
    }
    if (dup2(started[1], 8) != 8 || dup2(go_on[0], 9) != 9) return 5;
    std::thread shell([&] {
      if (system("echo started >&8; read x <&9") != 0) ++failures;
    });
    char word[16] = {};
    if (read(started[0], word, sizeof(word)) <= 0) ++failures;
    setenv("FIXTURE_EDIT", "1", 1);
    if (write(go_on[1], "\n", 1) != 1) ++failures;
    shell.join();
    printf("failures %d, environ %s, FIXTURE_EDIT %s\n", failures.load(), emptied ? "emptied" : "not emptied",
           getenv("FIXTURE_EDIT") ? "set" : "unset");
    return failures.load() == 0 ? 0 : 1;
  }
  if (mode == "shell-semantics") {
    // What system() and popen() do around their shell, printed to be compared
    // with a bare run: system's parent ignores SIGINT and SIGQUIT and blocks
    // SIGCHLD while it waits, popen's child holds no other popen stream, and
    // pclose gives the shell's status. argv[2] "cleared" empties the
    // environment first.
    if (argc > 2 && std::string(argv[2]) == "cleared") clearenv();
    fflush(stdout);
    const int status = system(
        "while read k v; do case $k in"
        " SigBlk:) echo \"SIGCHLD blocked $(( (0x$v >> 16) & 1 ))\";;"
        " SigIgn:) echo \"SIGINT, SIGQUIT ignored $(( (0x$v >> 1) & 3 ))\";;"
        " esac; done </proc/$PPID/status; kill -INT $PPID; kill -QUIT $PPID; exit 7");
    printf("system %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    FILE* first = popen("cat >/dev/null", "w");
    FILE* second = popen("for f in /proc/$$/fd/*; do echo \"${f##*/}\"; done", "r");
    if (first == nullptr || second == nullptr) return 5;
    bool holds_first = false;
    char line[64];
    while (fgets(line, sizeof(line), second) != nullptr)
      if (atoi(line) == fileno(first) && line[0] != '\n') holds_first = true;
    printf("second popen holds the first: %s\n", holds_first ? "yes" : "no");
    printf("pclose second %d\n", pclose(second));
    printf("pclose first %d\n", pclose(first));
    FILE* exits = popen("exit 3", "r");
    printf("pclose of exit 3: %d\n", exits != nullptr ? pclose(exits) : -1);
    printf("environ %s\n", environ == nullptr ? "null" : environ[0] == nullptr ? "empty" : "set");
    return 0;
  }
  if (mode == "exec-keeps") {
    // One descriptor without close-on-exec goes along into the new image.
    leak_across_exec();
    exec_self("noop");
  }
  if (mode == "exec-via" && argc > 2) {
    // The same through each member of the exec family.
    leak_across_exec();
    const std::string form = argv[2];
    char* args[] = {const_cast<char*>(g_self.c_str()), const_cast<char*>("noop"), nullptr};
    const char* base = strrchr(g_self.c_str(), '/') + 1;
    if (form == "execv") execv(g_self.c_str(), args);
    if (form == "execve") execve(g_self.c_str(), args, environ);
    if (form == "execle") execle(g_self.c_str(), g_self.c_str(), "noop", (char*)nullptr, environ);
    if (form == "execvp" || form == "execlp" || form == "execvpe") {
      // Found through PATH, as these forms are meant to be used.
      std::string dir = g_self.substr(0, g_self.rfind('/'));
      setenv("PATH", dir.c_str(), 1);
      if (form == "execvp") execvp(base, args);
      if (form == "execlp") execlp(base, base, "noop", (char*)nullptr);
      if (form == "execvpe") execvpe(base, args, environ);
    }
    if (form == "execveat") execveat(AT_FDCWD, g_self.c_str(), args, environ, 0);
    if (form == "fexecve") {
      int self = open(g_self.c_str(), O_RDONLY | O_CLOEXEC);
      fexecve(self, args, environ);
    }
    _exit(126);
  }
  if (mode == "exec-unseen") {
    // The same, through an exec the probe does not see: the new image finds it
    // open at start and calls it inherited.
    leak_across_exec();
    const char* args[] = {g_self.c_str(), "noop", nullptr};
    syscall(SYS_execve, g_self.c_str(), args, environ);
    _exit(126);
  }
  if (mode == "baseline" || mode == "baseline-kill" || mode == "baseline-wait") {
    // Start-up holds three descriptors, one of which it replaces after the
    // mark; then two leaks.
    int replaced = open_at_start_up();
    open_at_start_up();
    open_at_start_up();
    if (mode == "baseline-wait") {
      printf("ready\n");
      fflush(stdout);
      char line[16];
      if (fgets(line, sizeof(line), stdin) == nullptr) return 1;
    } else if (stacktally_baseline != nullptr) {
      stacktally_baseline();
    }
    close(replaced);
    leak_after_baseline();
    leak_after_baseline();
    printf("marker %s\n", stacktally_baseline != nullptr ? "called" : "absent");
    fflush(stdout);
    if (mode == "baseline-kill") kill(getpid(), SIGKILL);
    return 0;
  }
  if (mode == "noop") return 0;
  if (mode == "stress") return stress(argc > 2 ? atoi(argv[2]) : 2000);
  if (mode == "exec-child") return 0;
  if (mode == "exit-code") return 3;
  if (mode == "marker") {
    // Proves that the program ran.
    if (argc > 2) close(open(argv[2], O_CREAT | O_WRONLY, 0644));
    return 0;
  }
  fprintf(stderr, "probe_fixture: unknown mode '%s'\n", mode.c_str());
  return 2;
}
