// Nothing here may allocate, lock or touch stdio (see fd_describe.h). System calls
// go through syscall() so that no interposer (the probe's, a sanitizer's) runs in
// the middle of a dump.
#include "fd_describe.h"

#include "fd_names.h"

#include <async_safe/log.h>
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/stat.h>

namespace fieldprobe {
namespace {

// Appends to a caller's buffer, keeping it NUL-terminated, and notes a cut.
class Text {
 public:
  Text(char* buffer, size_t size) : buffer_(buffer), size_(size) {
    if (size_ != 0) buffer_[0] = '\0';
  }

  size_t length() const { return length_; }
  bool cut() const { return cut_; }
  // Room for characters after the current end (the NUL excluded).
  size_t room() const { return size_ == 0 ? 0 : size_ - 1 - length_; }
  char* end() { return buffer_ + length_; }

  void bytes(const char* data, size_t n) {
    size_t take = n <= room() ? n : room();
    if (take < n) cut_ = true;
    if (take != 0) memcpy(buffer_ + length_, data, take);
    length_ += take;
    if (size_ != 0) buffer_[length_] = '\0';
  }
  void str(const char* s) { bytes(s, strlen(s)); }

  void format(const char* fmt, ...) ASYNC_SAFE_FORMAT(2, 3) {
    if (size_ == 0) {
      cut_ = true;
      return;
    }
    va_list args;
    va_start(args, fmt);
    const int n = async_safe_format_buffer_va_list(buffer_ + length_, size_ - length_, fmt, args);
    va_end(args);
    const size_t full = n < 0 ? 0 : static_cast<size_t>(n);
    if (full > room()) {
      cut_ = true;
      length_ += room();
    } else {
      length_ += full;
    }
  }

  // Text that the caller wrote straight into end() (at most room() bytes).
  void wrote(size_t n, bool was_cut) {
    length_ += n;
    if (was_cut) cut_ = true;
    if (size_ != 0) buffer_[length_] = '\0';
  }

  // Puts prefix before the current contents, dropping their tail when the two do
  // not fit together.
  void prepend(const char* prefix) {
    const size_t n = strlen(prefix);
    if (size_ == 0) {
      cut_ = true;
      return;
    }
    const size_t capacity = size_ - 1;
    const size_t head = n < capacity ? n : capacity;
    size_t keep = length_;
    if (head + keep > capacity) {
      keep = capacity - head;
      cut_ = true;
    }
    if (head < n) cut_ = true;
    memmove(buffer_ + head, buffer_, keep);
    memcpy(buffer_, prefix, head);
    length_ = head + keep;
    buffer_[length_] = '\0';
  }

 private:
  char* buffer_;
  size_t size_;
  size_t length_ = 0;
  bool cut_ = false;
};

long sys_readlink_fd(int fd, char* out, size_t size, int fd_dir) {
  char link[32];
  if (fd_dir >= 0) {
    async_safe_format_buffer(link, sizeof(link), "%d", fd);
    return syscall(SYS_readlinkat, fd_dir, link, out, size);
  }
  async_safe_format_buffer(link, sizeof(link), "/proc/self/fd/%d", fd);
  return syscall(SYS_readlinkat, AT_FDCWD, link, out, size);
}

bool starts_with(const char* s, size_t n, const char* prefix) {
  const size_t p = strlen(prefix);
  return n >= p && memcmp(s, prefix, p) == 0;
}

bool ends_with(const char* s, size_t n, const char* suffix) {
  const size_t p = strlen(suffix);
  return n >= p && memcmp(s + n - p, suffix, p) == 0;
}

const char* access_mode(int fd) {
  const long flags = syscall(SYS_fcntl, fd, F_GETFL);
  if (flags < 0) return nullptr;
  switch (flags & O_ACCMODE) {
    case O_RDONLY: return " (read end)";
    case O_WRONLY: return " (write end)";
    default: return " (read-write)";
  }
}

void describe_anon(const char* name, size_t n, Text& text) {
  if (const char* shown = anon_inode_name(name, n)) {
    text.str(shown);
    return;
  }
  text.str("anonymous inode ");
  text.bytes(name, n);
}

long sys_getsockopt(int fd, int level, int name, int* value) {
  socklen_t len = sizeof(*value);
#ifdef SYS_getsockopt
  return syscall(SYS_getsockopt, fd, level, name, value, &len);
#else
  return getsockopt(fd, level, name, value, &len);
#endif
}

long sys_sockname(bool peer, int fd, sockaddr_storage* address, socklen_t* len) {
#ifdef SYS_getsockname
  return syscall(peer ? SYS_getpeername : SYS_getsockname, fd, address, len);
#else
  return peer ? getpeername(fd, reinterpret_cast<sockaddr*>(address), len)
              : getsockname(fd, reinterpret_cast<sockaddr*>(address), len);
#endif
}

// One end's address.
void describe_address(const sockaddr_storage& address, socklen_t len, Text& text) {
  switch (address.ss_family) {
    case AF_INET: {
      const auto& in = reinterpret_cast<const sockaddr_in&>(address);
      const auto* a = reinterpret_cast<const uint8_t*>(&in.sin_addr);
      text.format("%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], ntohs(in.sin_port));
      return;
    }
    case AF_INET6: {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
      char host[48];
      format_ipv6(in6.sin6_addr.s6_addr, host, sizeof(host));
      text.format("[%s", host);
      if (in6.sin6_scope_id != 0) text.format("%%%u", in6.sin6_scope_id);
      text.format("]:%u", ntohs(in6.sin6_port));
      return;
    }
    case AF_UNIX: {
      const auto& un = reinterpret_cast<const sockaddr_un&>(address);
      const size_t path_at = offsetof(sockaddr_un, sun_path);
      size_t n = len > path_at ? len - path_at : 0;
      if (n > sizeof(un.sun_path)) n = sizeof(un.sun_path);
      if (n == 0) {
        text.str("unnamed");
      } else if (un.sun_path[0] == '\0') {
        // An abstract name is every byte of the length, NULs included; ss and
        // netstat show it with a leading '@'.
        text.str("@");
        for (size_t i = 1; i < n; ++i) text.bytes(un.sun_path[i] == '\0' ? "@" : &un.sun_path[i], 1);
      } else {
        text.bytes(un.sun_path, strnlen(un.sun_path, n));
      }
      return;
    }
    case AF_NETLINK: {
      const auto& nl = reinterpret_cast<const sockaddr_nl&>(address);
      text.format("port %u", nl.nl_pid);
      if (nl.nl_groups != 0) text.format(" groups %#x", nl.nl_groups);
      return;
    }
    default:
      text.format("family %d address", address.ss_family);
      return;
  }
}

void describe_socket(int fd, uint64_t inode, Text& text) {
  int family = -1;
  int type = -1;
  int protocol = -1;
  int listening = 0;
  sys_getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family);
  sys_getsockopt(fd, SOL_SOCKET, SO_TYPE, &type);
  sys_getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol);
  sys_getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening);

  sockaddr_storage local{};
  socklen_t local_len = sizeof(local);
  const bool have_local = sys_sockname(false, fd, &local, &local_len) == 0;
  if (family < 0 && have_local) family = local.ss_family;

  if (const char* name = family_name(family)) {
    text.str(name);
  } else {
    text.format("family %d", family);
  }
  if (const char* name = socket_type_name(type)) {
    text.format(" %s socket", name);
  } else {
    text.format(" type %d socket", type);
  }
  if (family == AF_NETLINK) {
    if (const char* name = netlink_name(protocol)) {
      text.format(" %s", name);
    } else {
      text.format(" protocol %d", protocol);
    }
  }
  if (!have_local) return;

  text.str(" ");
  describe_address(local, local_len, text);
  if (listening) {
    text.str(" listening");
    return;
  }
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof(peer);
  if (family == AF_NETLINK || sys_sockname(true, fd, &peer, &peer_len) != 0) return;
  text.str(" <-> ");
  describe_address(peer, peer_len, text);
  // Two unnamed ends (a socketpair) say nothing else; the inode tells one such
  // socket from another, and is the number `ss -x` shows for it.
  const size_t name_at = offsetof(sockaddr_un, sun_path);
  if (family == AF_UNIX && local_len <= name_at && peer_len <= name_at && inode != 0) {
    text.format(", inode %llu", static_cast<unsigned long long>(inode));
  }
}

}  // namespace

size_t format_ipv6(const uint8_t address[16], char* buffer, size_t size) noexcept {
  Text text(buffer, size);
  unsigned words[8];
  for (int i = 0; i < 8; ++i) words[i] = (address[2 * i] << 8) | address[2 * i + 1];
  // The first longest run of zero groups, if at least two long.
  int best = -1;
  int best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      text.str("::");
      i += best_len - 1;
      continue;
    }
    if (i != 0 && i != best + best_len) text.str(":");
    if (i == 6 && best == 0 && (best_len == 6 || (best_len == 5 && words[5] == 0xffff))) {
      text.format("%u.%u.%u.%u", address[12], address[13], address[14], address[15]);
      break;
    }
    text.format("%x", words[i]);
  }
  return text.length();
}

FdDescription describe_fd(int fd, char* buffer, size_t size, int fd_dir) noexcept {
  FdDescription result;
  Text text(buffer, size);
  const int saved_errno = errno;

  struct statx st {};
  const bool have_stat =
      // What the kernel has cached: a network or FUSE file system is not asked
      // again (its server may be this very process, stopped in the dump).
      syscall(SYS_statx, fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO | STATX_NLINK,
              &st) == 0;
  if (!have_stat && errno == EBADF) {
    text.str("not open");
    result.length = text.length();
    result.cut = text.cut();
    errno = saved_errno;
    return result;
  }
  if (have_stat) result.inode = st.stx_ino;
  const unsigned type = have_stat ? (st.stx_mode & S_IFMT) : 0;

  // Kernel objects have short link texts ("pipe:[12]", "anon_inode:[eventfd]"),
  // and so has a memfd ("/memfd:" and a name of at most 249 bytes, then
  // " (deleted)"); only a path may be longer.
  char link[7 + 249 + 10 + 1];
  const long link_n = sys_readlink_fd(fd, link, sizeof(link), fd_dir);
  long n = link_n;
  if (n < 0) {
    if (errno == ENOENT) {
      // Closed between the two calls.
      text.str("not open");
    } else if (type == S_IFSOCK) {
      describe_socket(fd, result.inode, text);
      result.kind = FdKind::kSocket;
    } else {
      text.format("unknown (%m)");
      result.kind = FdKind::kOther;
    }
  } else if (type == S_IFSOCK) {
    result.kind = FdKind::kSocket;
    describe_socket(fd, result.inode, text);
  } else if (starts_with(link, n, "pipe:")) {
    result.kind = FdKind::kPipe;
    text.format("pipe inode %llu", static_cast<unsigned long long>(result.inode));
    if (const char* mode = access_mode(fd)) text.str(mode);
  } else if (starts_with(link, n, "anon_inode:")) {
    result.kind = FdKind::kAnonInode;
    describe_anon(link + 11, n - 11, text);
  } else if (starts_with(link, n, "pidfd:")) {
    result.kind = FdKind::kAnonInode;
    text.str("pidfd");
  } else if (n == 0 || link[0] != '/') {
    // Namespaces ("net:[4026531840]") and other kernel objects: their own text.
    result.kind = FdKind::kOther;
    text.bytes(link, static_cast<size_t>(n));
  } else {
    if (type == S_IFREG && have_stat && st.stx_nlink == 0 && link_n < long{sizeof(link)} &&
        starts_with(link, link_n, "/memfd:") && ends_with(link, link_n, " (deleted)")) {
      // What the program gave memfd_create.
      result.kind = FdKind::kMemfd;
      text.str("memfd ");
      text.bytes(link + 7, static_cast<size_t>(link_n) - 7 - 10);
    } else {
      if (link_n < long{sizeof(link)}) {
        // The whole path is already here (readlink filled less than it had).
        text.bytes(link, static_cast<size_t>(link_n));
      } else {
        // A long path: read it again into the caller's buffer, where it may
        // have room. readlink does not say whether it cut, so it may fill the
        // NUL's place too: a text that reaches it did not fit.
        const size_t room = text.room();
        n = size == 0 ? 0 : sys_readlink_fd(fd, text.end(), room + 1, fd_dir);
        if (n < 0) n = 0;
        const size_t raw = static_cast<size_t>(n);
        text.wrote(raw > room ? room : raw, raw > room);
      }
      switch (type) {
        case S_IFDIR:
          result.kind = FdKind::kDirectory;
          text.prepend("directory ");
          break;
        case S_IFCHR:
          result.kind = FdKind::kCharDevice;
          text.prepend("character device ");
          break;
        case S_IFBLK:
          result.kind = FdKind::kBlockDevice;
          text.prepend("block device ");
          break;
        case S_IFLNK:
          result.kind = FdKind::kSymlink;
          text.prepend("symbolic link ");
          break;
        case S_IFIFO:
          result.kind = FdKind::kFifo;
          text.prepend("FIFO ");
          if (const char* mode = access_mode(fd)) text.str(mode);
          break;
        default:
          result.kind = FdKind::kFile;
          break;
      }
    }
  }
  result.length = text.length();
  result.cut = text.cut() || size == 0;
  errno = saved_errno;
  return result;
}

size_t fold_fd_list(const int* fds, size_t count, char* buffer, size_t size) noexcept {
  Text text(buffer, size);
  bool first = true;
  const size_t rest = fold_runs(fds, count, [&](int from, int to) {
    if (!first) text.str(", ");
    first = false;
    if (from == to) {
      text.format("%d", from);
    } else {
      text.format("%d-%d", from, to);
    }
  });
  if (rest != 0) text.format(" (%zu more)", rest);
  return text.length();
}

}  // namespace fieldprobe
