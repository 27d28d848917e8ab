// The words a descriptor's description is made of (socket families and types,
// netlink protocols, the kinds of anonymous inode) and the folding of long
// descriptor lists: one copy for the probe's dump, which describes its own
// descriptors through raw system calls, and for stacktally-run, which
// describes a running process's from /proc. Plain functions over constant
// tables: no allocation, usable from a signal handler.
#ifndef STACKTALLY_PROBE_FD_NAMES_H
#define STACKTALLY_PROBE_FD_NAMES_H

#include <linux/netlink.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>

namespace fieldprobe {

inline const char* family_name(int family) noexcept {
  switch (family) {
    case AF_UNIX: return "AF_UNIX";
    case AF_INET: return "AF_INET";
    case AF_INET6: return "AF_INET6";
    case AF_NETLINK: return "AF_NETLINK";
    case AF_PACKET: return "AF_PACKET";
    case AF_BLUETOOTH: return "AF_BLUETOOTH";
    case AF_CAN: return "AF_CAN";
    case AF_ALG: return "AF_ALG";
    case AF_VSOCK: return "AF_VSOCK";
#ifdef AF_XDP
    case AF_XDP: return "AF_XDP";
#endif
    default: return nullptr;
  }
}

inline const char* socket_type_name(int type) noexcept {
  switch (type) {
    case SOCK_STREAM: return "stream";
    case SOCK_DGRAM: return "datagram";
    case SOCK_SEQPACKET: return "seqpacket";
    case SOCK_RAW: return "raw";
    case SOCK_RDM: return "rdm";
    case SOCK_PACKET: return "packet";
    default: return nullptr;
  }
}

inline const char* netlink_name(int protocol) noexcept {
  switch (protocol) {
    case NETLINK_ROUTE: return "NETLINK_ROUTE";
    case NETLINK_USERSOCK: return "NETLINK_USERSOCK";
    case NETLINK_FIREWALL: return "NETLINK_FIREWALL";
    case NETLINK_SOCK_DIAG: return "NETLINK_SOCK_DIAG";
    case NETLINK_NFLOG: return "NETLINK_NFLOG";
    case NETLINK_XFRM: return "NETLINK_XFRM";
    case NETLINK_SELINUX: return "NETLINK_SELINUX";
    case NETLINK_ISCSI: return "NETLINK_ISCSI";
    case NETLINK_AUDIT: return "NETLINK_AUDIT";
    case NETLINK_FIB_LOOKUP: return "NETLINK_FIB_LOOKUP";
    case NETLINK_CONNECTOR: return "NETLINK_CONNECTOR";
    case NETLINK_NETFILTER: return "NETLINK_NETFILTER";
    case NETLINK_KOBJECT_UEVENT: return "NETLINK_KOBJECT_UEVENT";
    case NETLINK_GENERIC: return "NETLINK_GENERIC";
    case NETLINK_CRYPTO: return "NETLINK_CRYPTO";
    default: return nullptr;
  }
}

// The kinds of anonymous inode, by the name the kernel gives them in the link
// text ("anon_inode:[eventfd]", "anon_inode:inotify"); null for one not known.
inline const char* anon_inode_name(const char* kernel, size_t n) noexcept {
  struct AnonName {
    const char* kernel;
    const char* shown;
  };
  static constexpr AnonName kNames[] = {
      {"[eventfd]", "eventfd"},         {"[eventpoll]", "epoll"},
      {"[timerfd]", "timerfd"},         {"[signalfd]", "signalfd"},
      {"inotify", "inotify"},           {"[fanotify]", "fanotify"},
      {"[pidfd]", "pidfd"},             {"[io_uring]", "io_uring"},
      {"[userfaultfd]", "userfaultfd"}, {"[perf_event]", "perf_event"},
  };
  for (const AnonName& known : kNames)
    if (strlen(known.kernel) == n && memcmp(known.kernel, kernel, n) == 0) return known.shown;
  return nullptr;
}

// Descriptor lists fold runs and stop after kFoldedRuns runs:
// "3, 5-9, 12 (7 more)". Calls run(first, last) for each run shown, in order,
// and returns how many numbers of fds were left out. fds must be ascending; an
// element that is not above its predecessor starts a new run.
constexpr size_t kFoldedRuns = 8;
template <typename Run>
size_t fold_runs(const int* fds, size_t count, Run&& run) noexcept {
  size_t i = 0;
  size_t runs = 0;
  while (i < count && runs < kFoldedRuns) {
    size_t j = i + 1;
    while (j < count && fds[j] == fds[j - 1] + 1) ++j;
    run(fds[i], fds[j - 1]);
    ++runs;
    i = j;
  }
  return count - i;
}

}  // namespace fieldprobe

#endif  // STACKTALLY_PROBE_FD_NAMES_H
