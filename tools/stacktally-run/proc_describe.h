// What a running process's descriptors are, read from outside it: the links in
// /proc/PID/fd, the flags in /proc/PID/fdinfo and the socket tables of its
// network namespace (/proc/PID/net/tcp, udp, unix...), in the words of the
// probe's dump (probe/fd_describe.h), so that a live report reads like one made
// at exit. Nothing is asked of the process itself: no descriptor of it is
// duplicated, no call of it is interrupted.
//
// The peer of an AF_UNIX socket comes from the kernel's socket diagnostics
// (the tables name only a socket's own address), when the process shares the
// tool's network namespace; elsewhere such a socket is only "connected". Left
// out: the scope of an IPv6 address, whether a netlink socket is raw or
// datagram (it is said to be raw).
#ifndef STACKTALLY_RUN_PROC_DESCRIBE_H
#define STACKTALLY_RUN_PROC_DESCRIBE_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "report.h"

namespace stacktally_run {

class ProcDescriber {
 public:
  // proc_root is where the process's directory lies ("/proc" but in tests).
  explicit ProcDescriber(pid_t pid, std::string proc_root = "/proc")
      : pid_(pid), root_(std::move(proc_root)) {}
  // Empty when the descriptor cannot be read: closed since, or not ours to see.
  std::string describe(int fd);

 private:
  std::string path(const std::string& tail) const {
    return root_ + "/" + std::to_string(pid_) + "/" + tail;
  }
  void load_sockets();
  std::string describe_socket(uint64_t inode, int fd);

  pid_t pid_;
  std::string root_;
  bool sockets_loaded_ = false;
  std::map<uint64_t, std::string> sockets_;  // inode, description
};

// The open descriptors of a running process, from /proc/PID/fd, ascending;
// none when it cannot be read (another uid, or it has ended).
std::optional<std::vector<int>> open_descriptors_of(pid_t pid);

// The access mode (O_RDONLY, O_WRONLY or O_RDWR) that a descriptor's fdinfo
// file at path gives; -1 when it cannot be read.
int fdinfo_access_mode(const std::string& path);

// Describes, from /proc, the first kDescribedLive descriptors of every group of
// a running process that lists its numbers and has none described yet.
inline constexpr size_t kDescribedLive = 16;
void describe_running(pid_t pid, std::vector<Group>& groups);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_PROC_DESCRIBE_H
