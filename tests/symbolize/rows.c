/* A small program that leaks a descriptor from an inlined function and prints
 * where its calls return, the two ways a process can tell:
 *   LABEL OBJECT FILE_OFFSET ADDRESS
 * FILE_OFFSET from its mapping records (pc - start + the mapping's offset),
 * ADDRESS from the loader's bias (pc - bias, the link-time address).
 * Compiled as C and as C++, with and without frame pointers, as a PIE and not.
 * The "line:" comments mark the lines a test expects. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

struct Found {
  uintptr_t pc;
  uintptr_t bias;
  int found;
};

static int find_object(struct dl_phdr_info* info, size_t size, void* data) {
  struct Found* found = (struct Found*)data;
  (void)size;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* header = &info->dlpi_phdr[i];
    const uintptr_t start = info->dlpi_addr + header->p_vaddr;
    if (header->p_type == PT_LOAD && found->pc >= start && found->pc - start < header->p_memsz) {
      found->bias = info->dlpi_addr;
      found->found = 1;
      return 1;
    }
  }
  return 0;
}

__attribute__((noinline)) static void report(const char* label, uintptr_t pc) {
#ifdef __arm__
  /* The unwinder hands out Thumb return addresses without their mode bit. */
  pc &= ~(uintptr_t)1;
#endif
  FILE* maps = fopen("/proc/self/maps", "r");
  char line[4096];
  while (maps != NULL && fgets(line, sizeof(line), maps) != NULL) {
    unsigned long start = 0, end = 0, offset = 0;
    int path_at = 0;
    if (sscanf(line, "%lx-%lx %*s %lx %*s %*s %n", &start, &end, &offset, &path_at) < 3) continue;
    if (pc < start || pc >= end || path_at == 0) continue;
    line[strcspn(line, "\n")] = '\0';
    struct Found found = {pc, 0, 0};
    dl_iterate_phdr(find_object, &found);
    printf("%s %s %lx %lx\n", label, line + path_at, (unsigned long)(pc - start + offset),
           (unsigned long)(pc - found.bias));
    break;
  }
  if (maps != NULL) fclose(maps);
}

__attribute__((noinline)) void mark(const char* label) {
  report(label, (uintptr_t)__builtin_return_address(0));
}

static inline __attribute__((always_inline)) int count_rows(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  mark("count_rows"); /* line: count_rows marks */
  char buffer[512];
  int rows = 0;
  ssize_t n;
  while (fd >= 0 && (n = read(fd, buffer, sizeof(buffer))) > 0) {
    for (ssize_t i = 0; i < n; ++i) rows += buffer[i] == '\n';
  }
  return rows; /* fd is never closed: the leak */
}

__attribute__((noinline)) int load_table(const char* path) {
  int rows = count_rows(path); /* line: load_table inlines count_rows */
  mark("load_table");          /* line: load_table marks */
  return rows;
}

int main(int argc, char** argv) {
  int rows = load_table(argc > 1 ? argv[1] : "/proc/self/maps");
  mark("main"); /* line: main marks */
  printf("rows %d\n", rows > 0);
  return 0;
}
