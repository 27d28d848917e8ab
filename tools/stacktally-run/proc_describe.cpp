/*
 * Puts into words what a process's open descriptors refer to, from its procfs entries. describe()
 * reads a descriptor's link and goes by the form of its text, and by the file type for paths. A
 * socket's link holds only an inode, so it is looked up in a table that load_sockets() fills once
 * per describer, when the first socket is asked about. That table is a snapshot: describe_socket()
 * falls back to the protocol name for an inode it lacks.
 */
#include "proc_describe.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "fd_names.h"

namespace stacktally_run {
namespace {

// Empty when the link cannot be read, which describe() passes on as "nothing to say". readlink
// adds no terminator, so the string is cut to the count it returns.
std::string read_link(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t n = readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return {};
  target.resize(static_cast<size_t>(n));
  return target;
}

// Splits at runs of white space, so the padding of the kernel's tables does not shift the column
// numbers used below.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string word;
  while (in >> word) out.push_back(word);
  return out;
}

// Sixteen digits are the most that fit in 64 bits, hence the length limit. The whole text must be
// digits: "1F:90" stops at the colon and is refused.
bool parse_hex(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 16) return false;
  char* end = nullptr;
  value = strtoull(text.c_str(), &end, 16);
  return *end == '\0';
}

// "0100007F:1F90" or the 32-digit IPv6 form: the kernel prints each 32-bit
// word of the address as it lies in memory, and the port in host order.
bool inet_address(const std::string& text, bool v6, std::string& out, unsigned& port) {
  const size_t colon = text.find(':');
  const size_t digits = v6 ? 32 : 8;
  // The colon's place also proves the address has its full length, so the eight-digit slices below
  // stay within it.
  if (colon != digits) return false;
  uint8_t bytes[16];
  for (size_t w = 0; w < digits / 8; ++w) {
    uint64_t word = 0;
    if (!parse_hex(text.substr(w * 8, 8), word)) return false;
    const uint32_t value = static_cast<uint32_t>(word);
    memcpy(bytes + 4 * w, &value, 4);
  }
  uint64_t p = 0;
  if (!parse_hex(text.substr(colon + 1), p) || p > 65535) return false;
  port = static_cast<unsigned>(p);
  char host[INET6_ADDRSTRLEN] = "";
  if (inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, host, sizeof(host)) == nullptr) return false;
  // The brackets keep the port apart from the colons of an IPv6 address, as in "[::1]:80".
  out = v6 ? "[" + std::string(host) + "]:" + std::to_string(port) : std::string(host) + ":" + std::to_string(port);
  return true;
}

// The peer of every connected AF_UNIX socket of the caller's network
// namespace, by inode, from the kernel's socket diagnostics: /proc/net/unix
// names a socket's own address only.
std::map<uint64_t, uint64_t> unix_peers() {
  std::map<uint64_t, uint64_t> peers;
  // When the socket cannot be made or the request not sent, the map is empty and sockets are
  // described without their peers.
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return peers;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof(ask);
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // A dump asks for all sockets at once instead of one by inode; the state mask below has every
  // bit set so that none is filtered out.
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = ~0u;
  ask.request.udiag_show = UDIAG_SHOW_PEER;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &ask, sizeof(ask), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    close(fd);
    return peers;
  }
  // Headers are read in place, so the buffer needs their alignment.
  alignas(nlmsghdr) char buffer[32768];
  // One dump may take several datagrams. It ends at the kernel's DONE or ERROR message or when
  // recv brings nothing, and the pairs gathered until then are kept.
  for (bool done = false; !done;) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      // This has to come before the subtraction below, which would otherwise go negative for a
      // message shorter than its fixed part.
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) continue;
      const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      int attributes = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(*message)));
      for (auto* a = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(message) + 1); RTA_OK(a, attributes);
           a = RTA_NEXT(a, attributes)) {
        if (a->rta_type != UNIX_DIAG_PEER || RTA_PAYLOAD(a) < sizeof(uint32_t)) continue;
        uint32_t peer = 0;
        memcpy(&peer, RTA_DATA(a), sizeof(peer));
        // Inode 0 names no socket, so a peer without an inode is not entered.
        if (peer != 0) peers[message->udiag_ino] = peer;
      }
    }
  }
  close(fd);
  return peers;
}

// TCP's states as /proc/net/tcp numbers them.
constexpr unsigned kTcpEstablished = 0x01;
constexpr unsigned kTcpSynSent = 0x02;
constexpr unsigned kTcpClose = 0x07;
constexpr unsigned kTcpListen = 0x0a;

}  // namespace

// Fills sockets_, from inode to finished text, out of the inet, unix and netlink tables. The flag
// is set first and a table that cannot be opened simply yields no lines, so a failed read is not
// tried again for every socket.
void ProcDescriber::load_sockets() {
  sockets_loaded_ = true;
  struct InetTable {
    const char* file;
    bool v6;
    const char* type;
    bool stream;
  };
  static constexpr InetTable kInet[] = {
      {"tcp", false, "stream", true},      {"tcp6", true, "stream", true},
      {"udp", false, "datagram", false},   {"udp6", true, "datagram", false},
      {"udplite", false, "datagram", false}, {"udplite6", true, "datagram", false},
      {"raw", false, "raw", false},        {"raw6", true, "raw", false},
  };
  for (const InetTable& table : kInet) {
    std::ifstream in(path(std::string("net/") + table.file));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      const std::vector<std::string> f = fields(line);
      // The inode is the tenth column, f[9]; a shorter line has none.
      if (f.size() < 10) continue;
      uint64_t state = 0, inode = 0;
      std::string local, remote;
      unsigned local_port = 0, remote_port = 0;
      if (!parse_hex(f[3], state) || !inet_address(f[1], table.v6, local, local_port) ||
          !inet_address(f[2], table.v6, remote, remote_port))
        continue;
      char* end = nullptr;
      inode = strtoull(f[9].c_str(), &end, 10);
      // The kernel prints inode 0 for a socket no longer tied to a file, such as one in TIME_WAIT.
      // No descriptor leads to it, and all such lines would share one key.
      if (*end != '\0' || inode == 0) continue;
      std::string text = std::string(table.v6 ? "AF_INET6 " : "AF_INET ") + table.type + " socket " + local;
      // The remote address is added only where it means a connection. For TCP that excludes closed
      // sockets, those still connecting and those with remote port 0; for datagram and raw sockets
      // it takes the established state, so a UDP socket that is merely bound shows its local
      // address alone.
      if (table.stream && state == kTcpListen) {
        text += " listening";
      } else if (table.stream ? state != kTcpClose && state != kTcpSynSent && remote_port != 0
                              : state == kTcpEstablished) {
        text += " <-> " + remote;
      }
      sockets_[inode] = std::move(text);
    }
  }
  {
    // Num RefCount Protocol Flags Type St Inode Path
    struct UnixSocket {
      uint64_t flags, type, state;
      std::string name;  // empty when unnamed
    };
    // All lines are gathered before any text is made, because a socket's peer may stand further
    // down the table.
    std::map<uint64_t, UnixSocket> unix_sockets;
    std::ifstream in(path("net/unix"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      const std::vector<std::string> f = fields(line);
      // Seven columns are enough: an unnamed socket has no path column.
      if (f.size() < 7) continue;
      UnixSocket socket{};
      if (!parse_hex(f[3], socket.flags) || !parse_hex(f[4], socket.type) || !parse_hex(f[5], socket.state))
        continue;
      char* end = nullptr;
      const uint64_t inode = strtoull(f[6].c_str(), &end, 10);
      if (*end != '\0' || inode == 0) continue;
      // The path is the rest of the line (it may hold spaces).
      if (f.size() > 7) socket.name = line.substr(line.find(f[7], line.find(f[6]) + f[6].size()));
      unix_sockets[inode] = std::move(socket);
    }
    // The diagnostics answer for the tool's own network namespace: of use
    // only when the process is in it too.
    struct stat ours {}, theirs {};
    // An inode number is unique only within its device, so both must match. If either stat fails,
    // the namespaces count as different and no peers are asked for.
    const bool same_namespace = stat("/proc/self/ns/net", &ours) == 0 && stat(path("ns/net").c_str(), &theirs) == 0 &&
                                ours.st_ino == theirs.st_ino && ours.st_dev == theirs.st_dev;
    const std::map<uint64_t, uint64_t> peers = same_namespace ? unix_peers() : std::map<uint64_t, uint64_t>{};
    for (const auto& [inode, socket] : unix_sockets) {
      const char* kind = fieldprobe::socket_type_name(static_cast<int>(socket.type));
      const std::string own = socket.name.empty() ? "unnamed" : socket.name;
      std::string text = std::string("AF_UNIX ") + (kind != nullptr ? kind : "type " + std::to_string(socket.type)) +
                         " socket " + own;
      constexpr uint64_t kAcceptingConnections = 0x10000;
      constexpr uint64_t kConnected = 3;
      const auto peer = peers.find(inode);
      // The peer's inode must also be in the table just read, since its name comes from there. A
      // socket whose peer is not found can still be shown as connected by its state.
      const auto peer_socket = peer != peers.end() ? unix_sockets.find(peer->second) : unix_sockets.end();
      if ((socket.flags & kAcceptingConnections) != 0) {
        text += " listening";
      } else if (peer_socket != unix_sockets.end()) {
        // A client without a name whose peer is bound to /run/a.sock reads "AF_UNIX stream socket
        // unnamed <-> /run/a.sock".
        const std::string& other = peer_socket->second.name;
        text += " <-> " + (other.empty() ? std::string("unnamed") : other);
        // Two unnamed ends: the inode tells one such socket from another.
        if (socket.name.empty() && other.empty()) text += ", inode " + std::to_string(inode);
      } else if (socket.state == kConnected) {
        text += ", connected";
        if (socket.name.empty()) text += ", inode " + std::to_string(inode);
      }
      sockets_[inode] = std::move(text);
    }
  }
  {
    std::ifstream in(path("net/netlink"));
    std::string line;
    std::getline(in, line);
    const std::vector<std::string> heading = fields(line);
    // The inode column is found by its heading. Without that heading the index stays one past the
    // last column, and the size check below skips rows no longer than the heading.
    size_t inode_at = heading.size();
    for (size_t i = 0; i < heading.size(); ++i)
      if (heading[i] == "Inode") inode_at = i;
    while (std::getline(in, line)) {
      const std::vector<std::string> f = fields(line);
      if (f.size() <= inode_at || f.size() < 4) continue;
      char* end = nullptr;
      const uint64_t inode = strtoull(f[inode_at].c_str(), &end, 10);
      if (*end != '\0' || inode == 0) continue;
      const int protocol = atoi(f[1].c_str());
      std::string text = "AF_NETLINK raw socket ";
      if (const char* name = fieldprobe::netlink_name(protocol)) {
        text += name;
      } else {
        text += "protocol " + std::to_string(protocol);
      }
      // The third column, headed Pid, is the socket's netlink port number, which need not be a
      // process id.
      text += " port " + f[2];
      uint64_t groups = 0;
      // The groups are a bit mask: "00000111" is shown as 0x111, and an empty mask adds nothing.
      if (parse_hex(f[3], groups) && groups != 0) {
        char hex[24];
        snprintf(hex, sizeof(hex), "%#llx", static_cast<unsigned long long>(groups));
        text += std::string(" groups ") + hex;
      }
      sockets_[inode] = std::move(text);
    }
  }
}

// The table is asked first because it knows addresses and peers; fd serves only the fallback,
// which reads an attribute through the descriptor's link.
std::string ProcDescriber::describe_socket(uint64_t inode, int fd) {
  if (!sockets_loaded_) load_sockets();
  const auto it = sockets_.find(inode);
  if (it != sockets_.end()) return it->second;
  // Not in a table (a socket neither bound nor connected, a family without
  // one): the kernel still names its protocol. A UDP socket is in its table
  // once bound, so one outside it has no address yet; a TCP socket is there
  // only while it listens or is connected.
  char protocol[64] = "";
  const ssize_t n = getxattr(path("fd/" + std::to_string(fd)).c_str(), "system.sockprotoname", protocol,
                             sizeof(protocol) - 1);
  // A failed read and an empty value both give an empty name, which ends in the bare inode text
  // below. strnlen drops a terminator that the value may carry.
  const std::string name = n > 0 ? std::string(protocol, strnlen(protocol, static_cast<size_t>(n))) : "";
  if (name == "UDP") return "AF_INET datagram socket 0.0.0.0:0";
  if (name == "UDPv6") return "AF_INET6 datagram socket [::]:0";
  if (name == "TCP") return "AF_INET stream socket, neither listening nor connected";
  if (name == "TCPv6") return "AF_INET6 stream socket, neither listening nor connected";
  if (!name.empty()) return name + " socket, inode " + std::to_string(inode);
  return "socket inode " + std::to_string(inode);
}

// No value means the directory could not be opened, as when the process is gone; an empty list
// means it was read and held no descriptors.
std::optional<std::vector<int>> open_descriptors_of(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<int> fds;
  while (dirent* entry = readdir(d)) {
    char* end = nullptr;
    const long n = strtol(entry->d_name, &end, 10);
    // The end checks drop "." and "..", which are not numbers.
    if (end != entry->d_name && *end == '\0' && n >= 0) fds.push_back(static_cast<int>(n));
  }
  closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Gives -1 when the file cannot be read or has no flags line; 0 would not do, as it is O_RDONLY.
// For 0100002 the result is 2, O_RDWR.
int fdinfo_access_mode(const std::string& path) {
  // "flags:\t0100002": the access mode is the low two bits of the octal number.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags:", 0) == 0)
      return static_cast<int>(strtol(line.c_str() + 6, nullptr, 8) & O_ACCMODE);
  }
  return -1;
}

// Empty when the descriptor's link cannot be read, for example because it was closed in the
// meantime. The kernel's own link forms, which do not start with a slash, are tested before the
// paths.
std::string ProcDescriber::describe(int fd) {
  const std::string link_path = path("fd/" + std::to_string(fd));
  const std::string link = read_link(link_path);
  if (link.empty()) return {};
  struct stat st {};
  // stat goes through the magic link to the open object itself, so it works even after the file's
  // path has been removed.
  const bool have_stat = stat(link_path.c_str(), &st) == 0;
  const int access = fdinfo_access_mode(path("fdinfo/" + std::to_string(fd)));
  // Only pipes and FIFOs use this text, where it tells which end is held; an unknown mode adds
  // nothing.
  const char* mode = access == O_RDONLY ? " (read end)" : access == O_WRONLY ? " (write end)"
                     : access == O_RDWR ? " (read-write)" : "";
  // from is the offset just after the bracket, and the conversion stops at the closing one:
  // "pipe:[123]" with 6 gives 123.
  auto number_in_brackets = [&](size_t from) -> uint64_t {
    return strtoull(link.c_str() + from, nullptr, 10);
  };
  if (link.rfind("socket:[", 0) == 0) return describe_socket(number_in_brackets(8), fd);
  if (link.rfind("pipe:[", 0) == 0) return "pipe inode " + std::to_string(number_in_brackets(6)) + mode;
  if (link.rfind("anon_inode:", 0) == 0) {
    const std::string name = link.substr(11);
    if (const char* shown = fieldprobe::anon_inode_name(name.data(), name.size())) return shown;
    return "anonymous inode " + name;
  }
  if (link.rfind("pidfd:", 0) == 0) return "pidfd";
  if (link[0] != '/') return link;
  static constexpr std::string_view kMemfd = "/memfd:";
  static constexpr std::string_view kDeleted = " (deleted)";
  // The text alone could belong to a file that really has such a path, so the object must also be
  // a regular file without links. The length check keeps the subtraction below from wrapping:
  // "/memfd:buf (deleted)" has 20 characters, less 7 and 10 leaves the 3 of "buf".
  if (have_stat && S_ISREG(st.st_mode) && st.st_nlink == 0 && link.rfind(kMemfd, 0) == 0 &&
      link.size() >= kMemfd.size() + kDeleted.size() &&
      link.compare(link.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    return "memfd " + link.substr(kMemfd.size(), link.size() - kMemfd.size() - kDeleted.size());
  // Without a stat result the type is unknown, and st must not be read below.
  if (!have_stat) return link;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR: return "directory " + link;
    case S_IFCHR: return "character device " + link;
    case S_IFBLK: return "block device " + link;
    // A descriptor of a link itself (O_PATH | O_NOFOLLOW): the magic link
    // stops at it.
    case S_IFLNK: return "symbolic link " + link;
    case S_IFIFO: return "FIFO " + link + mode;
    default: return link;
  }
}

// Needs the process still there, since everything is read from its live procfs entries. Groups
// already described are left as they are, and one describer serves all the others so that the
// socket tables are read at most once.
void describe_running(pid_t pid, std::vector<Group>& groups) {
  ProcDescriber describer(pid);
  for (Group& group : groups) {
    if (!group.described.empty()) continue;
    for (size_t i = 0; i < group.fds.size() && group.described.size() < kDescribedLive; ++i) {
      std::string what = describer.describe(group.fds[i]);
      // A descriptor with no text is passed over and does not use up a place under kDescribedLive,
      // so later ones in the group can still fill it.
      if (!what.empty()) group.described.push_back(DescribedFd{group.fds[i], std::move(what)});
    }
  }
}

}  // namespace stacktally_run
