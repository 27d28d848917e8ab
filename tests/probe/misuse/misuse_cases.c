/* Small programs that misuse descriptors, one per mode (argv[1]), each misuse
 * in a function of its own so that the tests can name the three stacks. "quiet"
 * is correct code that looks at and closes numbers it never had, as daemons and
 * runtimes do. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#define NOINLINE __attribute__((noinline))

/* Stored after each call, so that no function ends in a tail call. */
static volatile int g_sink;
static volatile int g_repeat = 3;

NOINLINE int make_it(void) {
  int fd = open("/dev/null", O_RDWR);
  g_sink = fd;
  return fd;
}
NOINLINE void first_closer(int fd) { g_sink = close(fd); }
NOINLINE void second_closer(int fd) { g_sink = close(fd); }
NOINLINE void write_after(int fd) { g_sink = (int)write(fd, "x", 1); }
NOINLINE void touch_never_made(void) {
  struct stat st;
  g_sink = fstat(97, &st);
}
NOINLINE void close_negative(void) { g_sink = close(-7); }
NOINLINE void first_range(int a, int b) { g_sink = close_range((unsigned)a, (unsigned)b, 0); }
NOINLINE void second_range(int a, int b) { g_sink = close_range((unsigned)a, (unsigned)b, 0); }

/* Every checked call, each on a number closed just before. */
static void each_call(void) {
  char byte;
  struct iovec iov = {&byte, 1};
  struct stat st;
  struct epoll_event event = {.events = EPOLLIN};
  int epfd = epoll_create1(0);
  int fd;
#define AFTER_CLOSE(call)   \
  fd = make_it();           \
  first_closer(fd);         \
  g_sink = (int)(long)(call);
  AFTER_CLOSE(read(fd, &byte, 1))
  AFTER_CLOSE(pread(fd, &byte, 1, 0))
  AFTER_CLOSE(pwrite(fd, &byte, 1, 0))
  AFTER_CLOSE(readv(fd, &iov, 1))
  AFTER_CLOSE(writev(fd, &iov, 1))
  AFTER_CLOSE(send(fd, &byte, 1, 0))
  AFTER_CLOSE(recv(fd, &byte, 1, 0))
  AFTER_CLOSE(ioctl(fd, FIONREAD, &g_sink))
  AFTER_CLOSE(fcntl(fd, F_SETFL, O_NONBLOCK))
  AFTER_CLOSE(fstat(fd, &st))
  AFTER_CLOSE(lseek(fd, 0, SEEK_SET))
  AFTER_CLOSE(fsync(fd))
  AFTER_CLOSE(dup(fd))
  AFTER_CLOSE(dup2(fd, 50))
  AFTER_CLOSE(mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, 0))
  AFTER_CLOSE(epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &event))
#undef AFTER_CLOSE
  close(epfd);
}

/* A double close whose second close would land on another code path's
 * socket: the lowest-number rule hands the first close's number to the pair.
 * Exits 3 when the socket was closed under its owner. */
static int quarantine_socket(void) {
  int fd = make_it();
  first_closer(fd);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 2;
  second_closer(fd);
  /* Refused as the kernel refuses a closed number, in quarantine. */
  if (g_sink == -1 && errno != EBADF) return 4;
  char byte = 0;
  if (send(pair[0], "x", 1, 0) != 1 || recv(pair[1], &byte, 1, 0) != 1 || byte != 'x') return 3;
  close(pair[0]);
  close(pair[1]);
  return 0;
}

/* A write through a stale number after the number was given to another file:
 * without the quarantine it lands in that file unseen. */
static int quarantine_stale_write(void) {
  int fd = make_it();
  first_closer(fd);
  int other = open("/dev/null", O_WRONLY);
  write_after(fd);
  close(other);
  return 0;
}

/* Closed numbers stay taken in this process, and are gone in an exec'd image
 * and kept in a forked child: argv[0] is run again as "check-closed" on them. */
static int quarantine_shapes(const char* self, int exec_too) {
  int fds[4];
  for (int i = 0; i < 4; ++i) fds[i] = make_it();
  for (int i = 0; i < 4; ++i) first_closer(fds[i]);
  for (int i = 0; i < 4; ++i)
    if (syscall(SYS_fcntl, fds[i], F_GETFD) == -1) return 4; /* not kept */
  pid_t child = fork();
  if (child == 0) {
    /* The child's quarantine is its parent's: a second close there is caught
     * as one, and the number stays taken. */
    second_closer(fds[0]);
    _exit(syscall(SYS_fcntl, fds[0], F_GETFD) == -1 ? 5 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 6;
  if (!exec_too) return 0;
  char numbers[4][16];
  char* argv[7] = {(char*)self, "check-closed"};
  for (int i = 0; i < 4; ++i) {
    snprintf(numbers[i], sizeof(numbers[i]), "%d", fds[i]);
    argv[2 + i] = numbers[i];
  }
  argv[6] = NULL;
  child = fork();
  if (child == 0) {
    execv(self, argv);
    _exit(127);
  }
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 7;
}

/* None of the numbers is open in this image (asked of the kernel directly). */
static int check_closed(int count, char** numbers) {
  for (int i = 0; i < count; ++i)
    if (syscall(SYS_fcntl, atoi(numbers[i]), F_GETFD) != -1) return 8;
  return 0;
}

/* Numbers closed and kept while live reports are taken. */
static int quarantine_hold(void) {
  for (int i = 0; i < 6; ++i) first_closer(make_it());
  sleep(3);
  return 0;
}

/* Correct code: none of this is a misuse. */
static void quiet(void) {
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  for (int fd = 3; fd < 200; ++fd) g_sink = fcntl(fd, F_GETFD);
  for (int fd = 3; fd < 20; ++fd) g_sink = fcntl(fd, F_SETFD, FD_CLOEXEC);
  int fd = make_it();
  close(fd);
  close_range(3, ~0u, 0);
  closefrom(3);
  void* anonymous = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (anonymous != MAP_FAILED) munmap(anonymous, 4096);
}

/* Two threads close one descriptor at once while a third opens and closes. */
static int g_shared;
static pthread_barrier_t g_start;
static volatile int g_stop;

static void* racing_closer(void* unused) {
  (void)unused;
  pthread_barrier_wait(&g_start);
  g_sink = close(g_shared);
  return NULL;
}
static void* opener(void* unused) {
  (void)unused;
  while (!g_stop) {
    int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0) close(fd);
  }
  return NULL;
}
static void race(int rounds) {
  pthread_t third;
  pthread_create(&third, NULL, opener, NULL);
  for (int i = 0; i < rounds; ++i) {
    pthread_barrier_init(&g_start, NULL, 2);
    g_shared = make_it();
    pthread_t a, b;
    pthread_create(&a, NULL, racing_closer, NULL);
    pthread_create(&b, NULL, racing_closer, NULL);
    pthread_join(a, NULL);
    pthread_join(b, NULL);
    pthread_barrier_destroy(&g_start);
  }
  g_stop = 1;
  pthread_join(third, NULL);
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "closed-twice") == 0) {
    int fd = make_it();
    first_closer(fd);
    second_closer(fd);
  } else if (strcmp(mode, "use-after-close") == 0) {
    int fd = make_it();
    first_closer(fd);
    write_after(fd);
  } else if (strcmp(mode, "never-made") == 0) {
    touch_never_made();
  } else if (strcmp(mode, "invalid") == 0) {
    close_negative();
  } else if (strcmp(mode, "close-range-twice") == 0) {
    int a = make_it();
    int b = make_it();
    first_range(a, b);
    second_range(a, b);
  } else if (strcmp(mode, "calls") == 0) {
    each_call();
  } else if (strcmp(mode, "quarantine-socket") == 0) {
    return quarantine_socket();
  } else if (strcmp(mode, "quarantine-stale-write") == 0) {
    return quarantine_stale_write();
  } else if (strcmp(mode, "quarantine-shapes") == 0) {
    return quarantine_shapes(argv[0], !(argc > 2 && strcmp(argv[2], "no-exec") == 0));
  } else if (strcmp(mode, "closed-twice-then-killed") == 0) {
    /* No exit dump: what the report has is the mirror's. */
    int fd = make_it();
    first_closer(fd);
    /* One call site, three times (a volatile bound: the loop is not unrolled). */
    for (int i = 0; i < g_repeat; ++i) second_closer(fd);
    kill(getpid(), SIGKILL);
  } else if (strcmp(mode, "closed-twice-then-sleep") == 0) {
    int fd = make_it();
    first_closer(fd);
    second_closer(fd);
    sleep(3);
  } else if (strcmp(mode, "close-20-twice") == 0) {
    /* 20 is open when it starts (the test gives it). */
    first_closer(20);
    second_closer(20);
  } else if (strcmp(mode, "quarantine-hold") == 0) {
    return quarantine_hold();
  } else if (strcmp(mode, "check-closed") == 0) {
    return check_closed(argc - 2, argv + 2);
  } else if (strcmp(mode, "quiet") == 0) {
    quiet();
  } else if (strcmp(mode, "race") == 0) {
    race(argc > 2 ? atoi(argv[2]) : 300);
  } else {
    fprintf(stderr, "unknown mode %s\n", mode);
    return 2;
  }
  return 0;
}
