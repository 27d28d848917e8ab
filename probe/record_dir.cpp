#include "record_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <linux/openat2.h>
#include <sys/stat.h>

#include <async_safe/log.h>

#include "raw_syscall.h"

namespace probe {
namespace {

using fieldprobe::raw_failed;
using fieldprobe::raw_syscall;

// statx: one layout on every word size, where fstat's struct differs between
// the C library and the kernel.
bool stat_at(long at, const char* name, int flags, struct statx& st) {
  return !raw_failed(raw_syscall(SYS_statx, at, reinterpret_cast<long>(name), flags | AT_STATX_DONT_SYNC,
                                 STATX_TYPE | STATX_NLINK | STATX_UID | STATX_SIZE, reinterpret_cast<long>(&st)));
}

long open_level(long at, const char* level, bool follow) {
  long fd;
  do {
    fd = raw_syscall(SYS_openat, at, reinterpret_cast<long>(level),
                     O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  } while (fd == -EINTR);
  return fd;
}

}  // namespace

// 32-bit ARM's plain geteuid gives 16 bits of the uid.
unsigned effective_uid() {
#ifdef SYS_geteuid32
  return static_cast<unsigned>(raw_syscall(SYS_geteuid32));
#else
  return static_cast<unsigned>(raw_syscall(SYS_geteuid));
#endif
}

bool own_plain_file(long fd, bool* empty) {
  struct statx st {};
  const bool own = stat_at(fd, "", AT_EMPTY_PATH, st) && S_ISREG(st.stx_mode) && st.stx_nlink == 1 &&
                   st.stx_uid == effective_uid();
  if (empty != nullptr) *empty = own && st.stx_size == 0;
  return own;
}

namespace {

// path opened in one call where the kernel has openat2 and no link is on the
// way; -ENOSYS or -ELOOP when the walk must decide.
long open_without_links(const char* path, int flags, int mode) {
  long fd = -ENOSYS;
#ifdef SYS_openat2
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = static_cast<uint64_t>(mode);
  how.resolve = RESOLVE_NO_SYMLINKS;
  do {
    fd = raw_syscall(SYS_openat2, AT_FDCWD, reinterpret_cast<long>(path), reinterpret_cast<long>(&how),
                     sizeof(how));
  } while (fd == -EINTR);
#endif
  return fd;
}

long open_whole(const char* path) { return open_without_links(path, O_PATH | O_DIRECTORY | O_CLOEXEC, 0); }

int own_directory_or_error(long fd, bool own_last) {
  if (own_last) {
    struct statx st {};
    if (!stat_at(fd, "", AT_EMPTY_PATH, st) || !S_ISDIR(st.stx_mode) || st.stx_uid != effective_uid()) {
      raw_syscall(SYS_close, fd);
      return -EPERM;
    }
  }
  return static_cast<int>(fd);
}

}  // namespace

int open_record_dir(const char* path, bool make_last, bool own_last) {
  if (path == nullptr || path[0] == '\0') return -ENOENT;
  // Each dump reaches its directory: one system call where it can.
  const long whole = open_whole(path);
  if (!raw_failed(whole)) return own_directory_or_error(whole, own_last);
  if (whole != -ENOSYS && whole != -ELOOP && !(whole == -ENOENT && make_last)) return static_cast<int>(whole);
  long at = open_level(AT_FDCWD, path[0] == '/' ? "/" : ".", true);
  if (raw_failed(at)) return static_cast<int>(at);
  char level[256];
  const char* p = path;
  for (;;) {
    while (*p == '/') ++p;
    if (*p == '\0') break;
    const char* end = p;
    while (*end != '\0' && *end != '/') ++end;
    const size_t length = static_cast<size_t>(end - p);
    const char* rest = end;
    while (*rest == '/') ++rest;
    const bool last = *rest == '\0';
    if (length >= sizeof(level)) {
      raw_syscall(SYS_close, at);
      return -ENAMETOOLONG;
    }
    memcpy(level, p, length);
    level[length] = '\0';
    p = end;
    if (length == 1 && level[0] == '.') continue;
    long next = open_level(at, level, false);
    // The kernel says ELOOP or ENOTDIR for a link, as it checks one flag or the other first.
    if (next == -ELOOP || next == -ENOTDIR) {
      struct statx link {};
      if (stat_at(at, level, AT_SYMLINK_NOFOLLOW, link) && S_ISLNK(link.stx_mode) &&
          (link.stx_uid == 0 || link.stx_uid == effective_uid()))
        next = open_level(at, level, true);
    } else if (next == -ENOENT && last && make_last) {
      const long made = raw_syscall(SYS_mkdirat, at, reinterpret_cast<long>(level), 0755);
      if (!raw_failed(made) || made == -EEXIST) next = open_level(at, level, false);
    }
    raw_syscall(SYS_close, at);
    if (raw_failed(next)) return static_cast<int>(next);
    at = next;
  }
  return own_directory_or_error(at, own_last);
}

int open_in_record_dir(const char* dir, const char* name, int flags, int mode, bool own_dir) {
  if (dir == nullptr) return -ENOENT;
  flags |= O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  char path[4200];
  const int length = async_safe_format_buffer(path, sizeof(path), "%s/%s", dir, name);
  if (length < 0 || static_cast<size_t>(length) >= sizeof(path)) return -ENAMETOOLONG;
  long fd = open_without_links(path, flags, mode);
  if (!raw_failed(fd)) {
    if (own_dir) {
      // Made by this process just now, in a directory where no other uid may
      // rename it: a check by name holds.
      struct statx st {};
      if (!stat_at(AT_FDCWD, dir, AT_SYMLINK_NOFOLLOW, st) || !S_ISDIR(st.stx_mode) ||
          st.stx_uid != effective_uid()) {
        raw_syscall(SYS_close, fd);
        return -EPERM;
      }
    }
    return static_cast<int>(fd);
  }
  // A link on the way may still be one of root's or this uid's (/var/run):
  // the walk decides level by level.
  if (fd != -ENOSYS && fd != -ELOOP) return static_cast<int>(fd);
  const bool have_openat2 = fd != -ENOSYS;
  const int dir_fd = open_record_dir(dir, false, own_dir);
  if (dir_fd == -EMFILE && !have_openat2) {
    do {
      fd = raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), flags, mode);
    } while (fd == -EINTR);
    return static_cast<int>(fd);
  }
  if (dir_fd < 0) return dir_fd;
  do {
    fd = raw_syscall(SYS_openat, dir_fd, reinterpret_cast<long>(name), flags, mode);
  } while (fd == -EINTR);
  raw_syscall(SYS_close, dir_fd);
  return static_cast<int>(fd);
}

int open_record_file(const char* dir, const char* name, bool make_dir, bool own_dir) {
  long fd = open_in_record_dir(dir, name, O_WRONLY | O_CREAT, 0666, own_dir);
  if (fd == -ENOENT && make_dir) {
    const int made = open_record_dir(dir, true, false);
    if (made >= 0) raw_syscall(SYS_close, made);
    fd = open_in_record_dir(dir, name, O_WRONLY | O_CREAT, 0666, own_dir);
  }
  if (raw_failed(fd)) return static_cast<int>(fd);
  // A hard link to someone's file would otherwise be emptied.
  bool empty = false;
  if (!own_plain_file(fd, &empty)) {
    raw_syscall(SYS_close, fd);
    return -EEXIST;
  }
  // A new file is not cut: ext4 takes a cut to nothing for a file being
  // replaced, and writes its blocks to the disk at its close (some 40 us of
  // every forked child's exit, whose dump's directory is new).
  const long cut = empty ? 0 : raw_syscall(SYS_ftruncate, fd, 0);
  if (raw_failed(cut)) {
    raw_syscall(SYS_close, fd);
    return static_cast<int>(cut);
  }
  return static_cast<int>(fd);
}

}  // namespace probe
