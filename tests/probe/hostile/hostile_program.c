// The programs of the hostile-user tests, one per first argument (a C
// program rather than a shell script, so that the 32-bit ARM build runs it
// under its emulator too):
//   abuse ROUNDS  abuses its own mirror region, as a buggy or hostile program
//                 may: cuts it to one page and regrows it ROUNDS times, then
//                 leaves it shorter than its header, then scribbles numbers no
//                 probe writes into it. Between the phases it says where it is
//                 on standard output (one line each) and waits for a line on
//                 standard input, so that a report can be asked for in each.
//                 Nothing opens or closes a descriptor while the region is
//                 cut: the probe's own note of it would fault in this process.
//   leak          says "PID MIRROR DIR", waits for a line, leaves
//                 /etc/hostname open and exits.
//   exec-leak     says "PID MIRROR DIR", waits for a line and execs itself
//                 into leak (the same pid, a new image).
//   worker [N]    as a server's master does: forks N workers (1 to 64) that
//                 each drop to uid and gid 65534, leave /etc/hostname open
//                 twice and exit; reaps each the moment it ends and says
//                 its pid, one line each. With "quiet" after N, each worker
//                 first hides the tool's log socket from itself (it takes
//                 root: a mount namespace), so that no log record of it
//                 reaches the tool.
//   outlive       says "PID MIRROR DIR" and starts a daemon (setsid) that
//                 waits until both directories have gone (its wrapper was
//                 killed), then makes and leaves a descriptor, has a child do
//                 the same, and says "done"; the program itself waits to be
//                 ended with its wrapper.
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

static void step(const char* phase) {
  printf("%s\n", phase);
  fflush(stdout);
  char line[16];
  if (fgets(line, sizeof(line), stdin) == NULL) exit(3);
}

static int say_where(void) {
  // The probe alone, without the tool, keeps no mirror: "-" for it.
  const char* mirror = getenv("STACKTALLY_PROBE_MIRROR");
  const char* dir = getenv("STACKTALLY_PROBE_DIR");
  if (dir == NULL) return 2;
  printf("%d %s %s\n", (int)getpid(), mirror != NULL ? mirror : "-", dir);
  fflush(stdout);
  return 0;
}

static int leak(void) {
  if (say_where() != 0) return 2;
  char line[16];
  if (fgets(line, sizeof(line), stdin) == NULL) return 3;
  return open("/etc/hostname", O_RDONLY) < 0 ? 2 : 0;
}

/* The same process again, through an exec: its next image runs "leak". */
static int exec_leak(const char* self) {
  if (say_where() != 0) return 2;
  char line[16];
  if (fgets(line, sizeof(line), stdin) == NULL) return 3;
  execl(self, self, "leak", (char*)NULL);
  return 2;
}

static int outlive(void) {
  // The daemon is there before the line that lets the test kill the wrapper.
  const pid_t daemon = fork();
  if (daemon < 0) return 2;
  if (daemon > 0) {
    if (say_where() != 0) return 2;
    for (;;) pause();
  }
  if (setsid() < 0) exit(2);
  struct stat st;
  const struct timespec pause = {0, 20000000};
  while (stat(getenv("STACKTALLY_PROBE_MIRROR"), &st) == 0 || stat(getenv("STACKTALLY_PROBE_DIR"), &st) == 0)
    nanosleep(&pause, NULL);
  if (open("/etc/hostname", O_RDONLY) < 0) return 2;
  const pid_t child = fork();
  if (child == 0) exit(open("/etc/hostname", O_RDONLY) < 0 ? 2 : 0);
  /* A master reaps its workers in its own time, not in the instant they end:
   * the ended worker stays a zombie of the tree for a moment, as the tool's
   * look at who sent its log records needs. */
  siginfo_t info;
  if (child < 0 || waitid(P_PID, (id_t)child, &info, WEXITED | WNOWAIT) != 0) return 2;
  usleep(500000);
  int status = 0;
  if (waitpid(child, &status, 0) != child) return 2;
  printf("done\n");
  fflush(stdout);
  return 0;
}

/* Hides the tool's log socket from this process alone (a mount namespace of
 * its own, /dev/null bound over the socket's name): its log records then go
 * to the fallback file, and the tool learns nothing of it from a datagram. */
static int hide_log_socket(void) {
  const char* socket_path = getenv("STACKTALLY_PROBE_LOG_SOCKET");
  if (socket_path == NULL) return 0;
  if (unshare(CLONE_NEWNS) != 0) return -1;
  if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) return -1;
  return mount("/dev/null", socket_path, NULL, MS_BIND, NULL);
}

static int worker(int count, int quiet) {
  pid_t children[64];
  if (count < 1 || count > 64) return 2;
  for (int i = 0; i < count; ++i) {
    children[i] = fork();
    if (children[i] < 0) return 2;
    if (children[i] == 0) {
      if (quiet && hide_log_socket() != 0) _exit(3);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      if (open("/etc/hostname", O_RDONLY) < 0 || open("/etc/hostname", O_RDONLY) < 0) _exit(2);
      exit(0);
    }
  }
  /* Reaped the moment each ends, before the tool can have seen it. */
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    int status = 0;
    if (waitpid(children[i], &status, 0) != children[i] || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      failed = 1;
    printf("%d\n", (int)children[i]);
  }
  return failed ? 2 : 0;
}

static int abuse(int rounds) {
  const char* dir = getenv("STACKTALLY_PROBE_MIRROR");
  if (dir == NULL) return 2;
  // This image's region: the newest p<pid>.<n>.
  char prefix[32], path[4096] = "";
  snprintf(prefix, sizeof(prefix), "p%d.", (int)getpid());
  DIR* d = opendir(dir);
  if (d == NULL) return 2;
  long best = -1;
  for (struct dirent* e; (e = readdir(d)) != NULL;) {
    if (strncmp(e->d_name, prefix, strlen(prefix)) != 0) continue;
    const long n = atol(e->d_name + strlen(prefix));
    if (n > best) {
      best = n;
      snprintf(path, sizeof(path), "%s/%s", dir, e->d_name);
    }
  }
  closedir(d);
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 2;
  const off_t full = st.st_size;
  // Held open across the run, so that it is no descriptor made while cut.
  const int kept = open("/etc/hostname", O_RDONLY);
  if (kept < 0) return 2;
  step("ready");
  // Cut for most of each round: about 2.5 s in all, so that the reports of
  // every second meet it cut as well as whole.
  const struct timespec pause = {0, 2000000};
  for (int i = 0; i < rounds; ++i) {
    if (ftruncate(fd, 4096) != 0) return 4;
    nanosleep(&pause, NULL);
    if (ftruncate(fd, full) != 0) return 4;
  }
  // Cut inside the header.
  if (ftruncate(fd, 100) != 0) return 4;
  step("cut");
  if (ftruncate(fd, full) != 0) return 4;
  // The highest descriptor past the table, and a slot naming no index entry.
  // Word 7 of the header is its highest descriptor + 1; the slots start after
  // the header (4096 bytes), the stack index (16384), its group numbers
  // (8192), its use counts (8192) and the groups' entries (4096), as
  // probe/mirror_layout.h lays them out.
  const uint32_t high = 0xfffffff0u, slot = 0x8000fff0u;
  const off_t slots = 4096 + 16384 + 8192 + 8192 + 4096;
  if (pwrite(fd, &high, 4, 7 * 4) != 4 || pwrite(fd, &slot, 4, slots + 4 * 5) != 4) return 4;
  step("scribbled");
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "abuse") == 0) return abuse(argc > 2 ? atoi(argv[2]) : 1000);
  if (argc > 1 && strcmp(argv[1], "leak") == 0) return leak();
  if (argc > 1 && strcmp(argv[1], "exec-leak") == 0) return exec_leak(argv[0]);
  if (argc > 1 && strcmp(argv[1], "outlive") == 0) return outlive();
  if (argc > 1 && strcmp(argv[1], "worker") == 0) return worker(argc > 2 ? atoi(argv[2]) : 1, argc > 3 && strcmp(argv[3], "quiet") == 0);
  return 2;
}
