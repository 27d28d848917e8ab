#include "fd_table.h"

#include <errno.h>
#include <fcntl.h>

#include <cstdint>
#include <cstring>

#include "raw_syscall.h"

namespace fieldprobe {
namespace {

const char* g_fd_directory = "/proc/self/fd";
bool (*g_hidden)(int) = nullptr;

// The kernel's record layout for getdents64 (linux_dirent64).
struct DirentHeader {
  uint64_t inode;
  int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// A descriptor number, or -1 for anything else ("." and "..").
int parse_number(const char* name, const char* end) noexcept {
  // Without this check an empty name would skip the loop and come back as 0, a valid descriptor
  // number.
  if (name == end || *name < '0' || *name > '9') return -1;
  long value = 0;
  for (; name < end && *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return -1;
    value = value * 10 + (*name - '0');
    if (value > 0x7fffffff) return -1;
  }
  return static_cast<int>(value);
}

long retry(long nr, long a, long b, long c, long d = 0) noexcept {
  long result;
  do {
    result = raw_syscall(nr, a, b, c, d);
  } while (result == -EINTR);
  return result;
}

FdScan scan_numbers(int limit, FdVisitor visit, void* context) noexcept {
  FdScan scan;
  for (int fd = 0; fd < limit; ++fd) {
    if (raw_failed(raw_syscall(SYS_fcntl, fd, F_GETFD))) continue;
    if (g_hidden != nullptr && g_hidden(fd)) continue;
    visit(context, fd);
    ++scan.count;
  }
  return scan;
}

}  // namespace

void set_hidden(bool (*hidden)(int)) noexcept { g_hidden = hidden; }

void set_fd_directory_for_testing(const char* path) noexcept { g_fd_directory = path; }

FdScan for_each_open_fd(char* buffer, size_t size, int fallback_limit, FdVisitor visit,
                        void* context) noexcept {
  const long dir = retry(SYS_openat, AT_FDCWD, reinterpret_cast<long>(g_fd_directory),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw_failed(dir)) return scan_numbers(fallback_limit, visit, context);
  // The kernel's records hold 64-bit fields.
  const auto misalign = reinterpret_cast<uintptr_t>(buffer) % alignof(DirentHeader);
  if (misalign != 0) {
    buffer += alignof(DirentHeader) - misalign;
    size -= alignof(DirentHeader) - misalign;
  }
  FdScan scan;
  scan.from_proc = true;
  for (;;) {
    const long got = retry(SYS_getdents64, dir, reinterpret_cast<long>(buffer),
                           static_cast<long>(size));
    if (got == 0) {
      scan.complete = true;
      break;
    }
    if (raw_failed(got)) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const DirentHeader*>(buffer + at);
      if (entry->length == 0) break;
      const char* name = entry->name;
      const int fd = parse_number(name, buffer + at + entry->length);
      at += entry->length;
      if (fd < 0 || fd == dir) continue;
      if (g_hidden != nullptr && g_hidden(fd)) continue;
      visit(context, fd);
      ++scan.count;
    }
  }
  raw_syscall(SYS_close, dir);
  return scan;
}

}  // namespace fieldprobe
