// A program that abuses its own mirror region, as a buggy or hostile one may:
// cuts it to one page and regrows it ROUNDS times, then leaves it shorter
// than its header, then scribbles numbers no probe writes into it. Between
// the phases it says where it is on standard output (one line each) and waits
// for a line on standard input, so that a report can be asked for in each.
// Nothing here opens or closes a descriptor while the region is cut: the
// probe's own note of it would fault in this process.
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static void step(const char* phase) {
  printf("%s\n", phase);
  fflush(stdout);
  char line[16];
  if (fgets(line, sizeof(line), stdin) == NULL) exit(3);
}

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 1000;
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
  // Word 7 of the header is its highest descriptor + 1; the slots start at
  // byte 4096.
  const uint32_t high = 0xfffffff0u, slot = 0x8000fff0u;
  if (pwrite(fd, &high, 4, 7 * 4) != 4 || pwrite(fd, &slot, 4, 4096 + 4 * 5) != 4) return 4;
  step("scribbled");
  return 0;
}
