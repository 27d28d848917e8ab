/* A program that puts its own files at the descriptor numbers that a walker
 * once kept for itself (the lowest free ones when the library started, and
 * 256 and 257), then records stacks with the tracker from code built without
 * unwind tables (this whole file), from its main thread and from new ones, and
 * dumps them. It checks its files afterwards and prints, one fact a line:
 *   fault TEXT      something was done to its descriptors or files
 *   record PATH     the record file of the dump
 * Usage: tracker_descriptor_program DIR */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stacktally/stacktally_c.h>

static const int kNumbers[] = {3, 4, 5, 6, 256, 257};
enum { kFiles = sizeof(kNumbers) / sizeof(kNumbers[0]), kContent = 4096 };

struct OwnFile {
  char path[512];
  char content[kContent];
  ino_t inode;
};
static struct OwnFile files[kFiles];

__attribute__((noinline)) void record_without_tables(int index) {
  add_backtrace(index);
  __asm__ __volatile__("" ::: "memory");
}

static void* record_in_thread(void* arg) {
  const int first = (int)(long)arg;
  for (int i = 0; i < 8; ++i) record_without_tables(first + i);
  return NULL;
}

static int is_own_number(int fd) {
  for (int i = 0; i < kFiles; ++i)
    if (kNumbers[i] == fd) return 1;
  return fd <= 2;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  setvbuf(stdout, NULL, _IONBF, 0);
  for (int i = 0; i < kFiles; ++i) {
    struct OwnFile* file = &files[i];
    snprintf(file->path, sizeof(file->path), "%s/file%d", argv[1], kNumbers[i]);
    for (int k = 0; k < kContent; ++k) file->content[k] = (char)('a' + (k + i) % 26);
    const int fd = open(file->path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, file->content, kContent) != kContent) {
      printf("fault cannot write %s\n", file->path);
      return 3;
    }
    struct stat st;
    fstat(fd, &st);
    file->inode = st.st_ino;
    lseek(fd, 0, SEEK_SET);
    if (fd != kNumbers[i]) {
      dup2(fd, kNumbers[i]);
      close(fd);
    }
  }

  for (int i = 0; i < 8; ++i) record_without_tables(i);
  pthread_t threads[4];
  for (int t = 0; t < 4; ++t) pthread_create(&threads[t], NULL, record_in_thread, (void*)(long)(100 + 10 * t));
  for (int t = 0; t < 4; ++t) pthread_join(threads[t], NULL);
  dump_backtraces(argv[1]);

  for (int i = 0; i < kFiles; ++i) {
    const struct OwnFile* file = &files[i];
    const int fd = kNumbers[i];
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_ino != file->inode) {
      printf("fault descriptor %d is no longer %s\n", fd, file->path);
      continue;
    }
    const off_t offset = lseek(fd, 0, SEEK_CUR);
    if (offset != 0) printf("fault descriptor %d moved to offset %lld\n", fd, (long long)offset);
    char now[kContent + 1];
    const ssize_t length = pread(fd, now, sizeof(now), 0);
    if (length != kContent || memcmp(now, file->content, kContent) != 0)
      printf("fault %s changed (%zd bytes now)\n", file->path, length);
  }
  /* Those at or above the soft limit are memcheck's own, which it keeps
   * there out of the program's reach. */
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  DIR* dir = opendir("/proc/self/fd");
  if (dir == NULL) return 4;
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.') continue;
    const int fd = atoi(entry->d_name);
    if (fd != dirfd(dir) && !is_own_number(fd) && (rlim_t)fd < limit.rlim_cur)
      printf("fault new descriptor %d\n", fd);
  }
  closedir(dir);
  printf("record %s/track_u%d_p%d\n", argv[1], (int)getuid(), (int)getpid());
  return 0;
}
