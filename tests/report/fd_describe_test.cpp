// describe_fd on real descriptors of every kind, checked against what the C
// library says about the same descriptor (fstat, getsockname, inet_ntop), with
// the allocator guard watching each call.
#include "fd_describe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "alloc_guard.h"
#include "proc_describe.h"
#include "temp_dir.h"

namespace {

using fieldprobe::describe_fd;
using fieldprobe::FdDescription;
using fieldprobe::FdKind;

// When this is not empty the tests run under the emulator it names: some failures to make a
// descriptor become skips, and the peers of AF_UNIX sockets are not expected from the outside
// describer.
const std::string kEmulator = STACKTALLY_TEST_EMULATOR;

// The inode as the C library reports it, in decimal as the descriptions print it. A failed fstat
// gives "?", which then shows up as a mismatch in the test's comparison.
std::string inode_of(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "?";
  return std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::string address_of(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t len = sizeof(address);
  const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &len)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  if (rc != 0) return "?";
  char host[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
  inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof(host));
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
}

using Scratch = TempDir;

// What a row's maker hands to the test. The test owns the descriptors and closes fd and others
// itself, so a number must not stand in both. A non-zero error means that fd and expected are not
// to be used, though others may still hold descriptors to close.
struct Made {
  int fd = -1;
  std::string expected;
  FdKind kind = FdKind::kNotOpen;
  std::vector<int> others;  // closed along with fd
  int error = 0;            // errno of a call that failed while making it
};

// Reads errno, so it has to run straight after the call that failed. Makers with a descriptor to
// clean up call this first and close afterwards, because close may change errno.
Made failed() {
  Made made;
  made.error = errno;
  return made;
}

// Wraps the result of a single system call. A negative fd becomes a failure with the current
// errno, which lets the rows pass open() or socket() in directly.
Made one(int fd, std::string expected, FdKind kind) {
  if (fd < 0) return failed();
  return Made{fd, std::move(expected), kind, {}, 0};
}

// The length covers exactly the bytes of name, without a terminator. That matters for abstract
// names, where NULs count as part of the name and one byte more would make a different address.
// The name has to fit in sun_path, since all of it is copied.
sockaddr_un unix_address(const std::string& name, socklen_t* len) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, name.data(), name.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  return address;
}

// A listening socket of family on loopback and a client connected to it. which
// picks the descriptor described: 0 the listener, 1 the client, 2 the accepted.
Made tcp_loopback(int family, int which) {
  const int listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return failed();
  sockaddr_storage address{};
  socklen_t len;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    // The port stays zero from the initialiser, so the kernel picks a free one at bind and
    // parallel runs do not collide.
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(in);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    len = sizeof(in6);
  }
  Made made;
  // Handed over at once, so that the early returns below leave the listener where the test will
  // close it.
  made.others.push_back(listener);
  // getsockname comes last because it replaces the zero port in address with the one the kernel
  // chose, and the client connects to that address.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), len) != 0 || listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    made.error = errno;
    return made;
  }
  const int client = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), len) != 0) {
    made.error = errno;
    return made;
  }
  made.others.push_back(client);
  // This does not wait: on loopback the blocking connect above has returned, so a connection is
  // already queued.
  const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted < 0) {
    made.error = errno;
    return made;
  }
  // The order of pushing is what gives which its meaning: index 0 is the listener, 1 the client
  // and 2 the accepted socket.
  made.others.push_back(accepted);
  made.fd = made.others[which];
  // Taken out of others, so that the chosen descriptor is closed once and not twice.
  made.others.erase(made.others.begin() + which);
  made.kind = FdKind::kSocket;
  const std::string name = family == AF_INET ? "AF_INET" : "AF_INET6";
  // A listener has no peer, so the text ends in "listening". The other two show both ends, and for
  // the client and the accepted socket the same two addresses appear in opposite order.
  made.expected = which == 0 ? name + " stream socket " + address_of(made.fd, false) + " listening"
                             : name + " stream socket " + address_of(made.fd, false) + " <-> " +
                                   address_of(made.fd, true);
  return made;
}

// A named AF_UNIX listener and a client; which as for tcp_loopback.
Made unix_pair(const Scratch& scratch, int which) {
  // The socket file is made inside the scratch directory, so its name is new for each test and
  // bind does not meet an old file.
  const std::string path = scratch.path("sock");
  Made made;
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len;
  const sockaddr_un address = unix_address(path, &len);
  if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&address), len) != 0 ||
      listen(listener, 4) != 0) {
    made.error = errno;
    return made;
  }
  made.others.push_back(listener);
  // The client is never bound, which is why it appears as "unnamed" in the expected text, both as
  // itself and as the accepted socket's peer.
  const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0 || connect(client, reinterpret_cast<const sockaddr*>(&address), len) != 0) {
    made.error = errno;
    return made;
  }
  made.others.push_back(client);
  const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted < 0) {
    made.error = errno;
    return made;
  }
  made.others.push_back(accepted);
  made.fd = made.others[which];
  made.others.erase(made.others.begin() + which);
  made.kind = FdKind::kSocket;
  const char* texts[] = {" listening", "unnamed <-> ", " <-> unnamed"};
  // The accepted socket takes over the listener's path as its own address. For which 2 the text is
  // therefore the path followed by " <-> unnamed", and for the client the same two turned round.
  made.expected = which == 1 ? "AF_UNIX stream socket unnamed <-> " + path
                             : "AF_UNIX stream socket " + path + texts[which];
  return made;
}

// The maker is a function, so the descriptor is opened while its test runs and not when the table
// is initialised. The name becomes part of the test's name, so it may hold just letters, digits
// and underscores.
struct Case {
  const char* name;
  std::function<Made(const Scratch&)> make;
};

// Shows the row's name in failure output in place of the bytes of a std::function.
void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }

// Both suites below, the describer inside the process and the one that reads /proc, run over this
// table. A new row must therefore hold for both.
const Case kCases[] = {
    {"file",
     [](const Scratch& s) {
       // The space in the name checks that the path is taken whole.
       const std::string path = s.path("plain file.txt");
       return one(open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600), path, FdKind::kFile);
     }},
    {"deleted_file",
     [](const Scratch& s) {
       const std::string path = s.path("gone");
       const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
       // The descriptor keeps the file alive after its name is gone, and Linux then adds "
       // (deleted)" to the path it reports under /proc.
       unlink(path.c_str());
       return one(fd, path + " (deleted)", FdKind::kFile);
     }},
    {"directory",
     [](const Scratch& s) {
       const std::string dir = s.path();
       return one(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "directory " + dir,
                  FdKind::kDirectory);
     }},
    {"character_device",
     [](const Scratch&) {
       return one(open("/dev/null", O_WRONLY | O_CLOEXEC), "character device /dev/null",
                  FdKind::kCharDevice);
     }},
    {"symbolic_link_by_o_path",
     [](const Scratch& s) {
       const std::string path = s.path("link");
       // The target does not need to exist. O_PATH with O_NOFOLLOW below opens the link itself,
       // where a plain open would follow it and fail.
       if (symlink("/nowhere", path.c_str()) != 0) return failed();
       return one(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC), "symbolic link " + path,
                  FdKind::kSymlink);
     }},
    {"fifo_read_end",
     [](const Scratch& s) {
       const std::string path = s.path("fifo");
       if (mkfifo(path.c_str(), 0600) != 0) return failed();
       // Without O_NONBLOCK this open would wait for a writer, and none ever comes.
       return one(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC),
                  "FIFO " + path + " (read end)", FdKind::kFifo);
     }},
    {"pipe_read_end",
     [](const Scratch&) {
       int fds[2];
       if (pipe2(fds, O_CLOEXEC) != 0) return failed();
       // The write end stays open in others until the test is done. Both ends have the same inode,
       // so the words in brackets are what tells them apart.
       return Made{fds[0], "pipe inode " + inode_of(fds[0]) + " (read end)", FdKind::kPipe,
                   {fds[1]}, 0};
     }},
    {"pipe_write_end",
     [](const Scratch&) {
       int fds[2];
       if (pipe2(fds, O_CLOEXEC) != 0) return failed();
       return Made{fds[1], "pipe inode " + inode_of(fds[1]) + " (write end)", FdKind::kPipe,
                   {fds[0]}, 0};
     }},
    {"unix_socketpair",
     [](const Scratch&) {
       int fds[2];
       if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return failed();
       // Neither end has a name, so the inode is added to give the reader something to tell one
       // such socket from another.
       return Made{fds[0], "AF_UNIX stream socket unnamed <-> unnamed, inode " + inode_of(fds[0]),
                   FdKind::kSocket, {fds[1]}, 0};
     }},
    {"unix_seqpacket_unbound",
     [](const Scratch&) {
       // Never connected, so the text has neither a peer nor the inode that the connected pair
       // shows.
       return one(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0),
                  "AF_UNIX seqpacket socket unnamed", FdKind::kSocket);
     }},
    {"unix_listener", [](const Scratch& s) { return unix_pair(s, 0); }},
    {"unix_client", [](const Scratch& s) { return unix_pair(s, 1); }},
    {"unix_accepted", [](const Scratch& s) { return unix_pair(s, 2); }},
    {"unix_abstract_datagram",
     [](const Scratch&) {
       const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
       if (fd < 0) return failed();
       // A NUL inside the name as well: the name is every byte of the length.
       const std::string name = std::string("\0fd-describe\0", 13) + std::to_string(getpid());
       socklen_t len;
       const sockaddr_un address = unix_address(name, &len);
       if (bind(fd, reinterpret_cast<const sockaddr*>(&address), len) != 0) {
         Made made = failed();
         close(fd);
         return made;
       }
       // Each NUL in the name is shown as "@", the leading one included: process 1234 gets
       // "@fd-describe@1234". The process id keeps runs side by side from claiming the same
       // abstract name.
       return one(fd, "AF_UNIX datagram socket @fd-describe@" + std::to_string(getpid()),
                  FdKind::kSocket);
     }},
    {"tcp_listener", [](const Scratch&) { return tcp_loopback(AF_INET, 0); }},
    {"tcp_client", [](const Scratch&) { return tcp_loopback(AF_INET, 1); }},
    {"tcp_accepted", [](const Scratch&) { return tcp_loopback(AF_INET, 2); }},
    {"tcp6_listener", [](const Scratch&) { return tcp_loopback(AF_INET6, 0); }},
    {"tcp6_client", [](const Scratch&) { return tcp_loopback(AF_INET6, 1); }},
    {"udp_unbound",
     [](const Scratch&) {
       // Before any bind the kernel reports the wildcard address and port 0, and that is what the
       // text must show.
       return one(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), "AF_INET datagram socket 0.0.0.0:0",
                  FdKind::kSocket);
     }},
    {"netlink_route",
     [](const Scratch&) {
       const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
       if (fd < 0) return failed();
       sockaddr_nl address{};
       address.nl_family = AF_NETLINK;
       socklen_t len = sizeof(address);
       // With nl_pid left at zero the kernel assigns the port id during bind. getsockname then
       // reads it back, as it cannot be known beforehand.
       if (bind(fd, reinterpret_cast<sockaddr*>(&address), len) != 0 ||
           getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
         Made made = failed();
         close(fd);
         return made;
       }
       return one(fd, "AF_NETLINK raw socket NETLINK_ROUTE port " + std::to_string(address.nl_pid),
                  FdKind::kSocket);
     }},
    {"eventfd",
     [](const Scratch&) { return one(eventfd(0, EFD_CLOEXEC), "eventfd", FdKind::kAnonInode); }},
    {"epoll",
     [](const Scratch&) { return one(epoll_create1(EPOLL_CLOEXEC), "epoll", FdKind::kAnonInode); }},
    {"timerfd",
     [](const Scratch&) {
       return one(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC), "timerfd", FdKind::kAnonInode);
     }},
    {"signalfd",
     [](const Scratch&) {
       sigset_t mask;
       sigemptyset(&mask);
       // The signal is neither blocked nor sent. The mask is there because signalfd needs one to
       // create the descriptor.
       sigaddset(&mask, SIGUSR2);
       return one(signalfd(-1, &mask, SFD_CLOEXEC), "signalfd", FdKind::kAnonInode);
     }},
    {"inotify",
     [](const Scratch&) { return one(inotify_init1(IN_CLOEXEC), "inotify", FdKind::kAnonInode); }},
    {"pidfd",
     [](const Scratch&) {
       // Called by number, so that the test does not depend on the C library having a wrapper for
       // it.
       return one(static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0)), "pidfd",
                  FdKind::kAnonInode);
     }},
    {"io_uring",
     [](const Scratch&) {
       // The parameter block is 120 bytes on every architecture; zero asks for
       // the defaults.
       unsigned char params[120] = {};
       return one(static_cast<int>(syscall(SYS_io_uring_setup, 2, params)), "io_uring",
                  FdKind::kAnonInode);
     }},
    {"memfd",
     [](const Scratch&) {
       return one(memfd_create("frame pool", MFD_CLOEXEC), "memfd frame pool", FdKind::kMemfd);
     }},
    {"namespace",
     [](const Scratch&) {
       const int fd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
       if (fd < 0) return failed();
       // A namespace link reads as its type and inode, for instance net:[4026531840], and the
       // inode fstat gives for the opened link is that same number.
       return one(fd, "net:[" + inode_of(fd) + "]", FdKind::kOther);
     }},
};

class DescribeFd : public testing::TestWithParam<Case> {
 protected:
  // Runs once before the suite as a control. The tests expect a count of zero allocations, which
  // would also come out if the counter were not hooked in, so a strdup has to be seen first.
  static void SetUpTestSuite() {
    alloc_guard::ThreadAllocationCounter counter;
    char* copy = strdup("control");
    free(copy);
    ASSERT_GE(counter.calls(), 1u) << "alloc_guard is not interposing in this binary";
  }
};

TEST_P(DescribeFd, SaysWhatTheDescriptorIs) {
  Scratch scratch;
  ASSERT_TRUE(scratch.ok());
  Made made = GetParam().make(scratch);
  if (made.error != 0) {
    // A maker that failed half way may have left descriptors here. They are closed before the skip
    // or failure, since both of those return from the test.
    for (int fd : made.others) close(fd);
    // Some kernel objects have no system call under qemu-user: say so, never
    // pretend.
    if (!kEmulator.empty() && (made.error == ENOSYS || made.error == EINVAL ||
                               made.error == EAFNOSUPPORT || made.error == EOPNOTSUPP)) {
      // Reached under an emulator and for these four errors alone. On a native run the same errors
      // fail the test below.
      GTEST_SKIP() << GetParam().name << " cannot be made under " << kEmulator << ": "
                   << strerror(made.error);
    }
    FAIL() << "could not make " << GetParam().name << ": " << strerror(made.error);
  }

  char buffer[4096];
  // The filler leaves no stray zero byte in the buffer, so the terminator that strlen finds
  // further down must have been written by describe_fd.
  memset(buffer, 'x', sizeof(buffer));
  // A value that describe_fd has no reason to produce, so that any change to errno shows.
  errno = EILSEQ;
  alloc_guard::ThreadAllocationCounter counter;
  const FdDescription d = describe_fd(made.fd, buffer, sizeof(buffer));
  // The count and errno are both saved before the first check, because the checks may allocate and
  // change errno themselves.
  const uint64_t calls = counter.calls();
  const int errno_after = errno;

  EXPECT_EQ(calls, 0u);
  EXPECT_EQ(errno_after, EILSEQ) << "errno must be left as it was found";
  EXPECT_EQ(std::string(buffer), made.expected);
  // The length leaves out the terminating NUL.
  EXPECT_EQ(d.length, strlen(buffer));
  EXPECT_FALSE(d.cut);
  EXPECT_EQ(static_cast<int>(d.kind), static_cast<int>(made.kind));
  if (made.fd >= 0) {
    EXPECT_EQ(std::to_string(static_cast<unsigned long long>(d.inode)), inode_of(made.fd));
    close(made.fd);
  }
  // The other ends are closed last. Closing them before the call would change what is described,
  // for example by taking a socket's peer away.
  for (int fd : made.others) close(fd);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DescribeFd, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// stacktally-run's describer of a running process, which reads /proc from
// outside, says what the dump says from inside, for every kind above (under
// an emulator without socket diagnostics, less an AF_UNIX socket's peer).
class DescribeFromProc : public testing::TestWithParam<Case> {};

TEST_P(DescribeFromProc, AgreesWithTheDump) {
  Scratch scratch;
  ASSERT_TRUE(scratch.ok());
  Made made = GetParam().make(scratch);
  if (made.error != 0) {
    for (int fd : made.others) close(fd);
    // Any failure to make the descriptor is a skip here. DescribeFd runs the same row and decides
    // whether that failure is acceptable.
    GTEST_SKIP() << GetParam().name << " cannot be made here: " << strerror(made.error);
  }
  char buffer[4096];
  describe_fd(made.fd, buffer, sizeof(buffer));
  // The process describes itself by its own id, so both describers look at the same descriptor,
  // which has to stay open until this call is done.
  const std::string from_proc = stacktally_run::ProcDescriber(getpid()).describe(made.fd);
  std::string expected = buffer;
  const std::string name = GetParam().name;
  if (!kEmulator.empty() && (name == "unix_client" || name == "unix_accepted" || name == "unix_socketpair")) {
    // qemu-user offers no socket diagnostics to ask for the peer: the
    // socket's own address and that it is connected.
    const std::string own = name == "unix_accepted" ? scratch.path("sock") : "unnamed";
    expected = "AF_UNIX stream socket " + own + ", connected";
    // As in the full text, the inode is added where no name identifies the socket.
    if (own == "unnamed") expected += ", inode " + inode_of(made.fd);
  }
  EXPECT_EQ(from_proc, expected);
  close(made.fd);
  for (int fd : made.others) close(fd);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DescribeFromProc, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DescribeFromProcEnds, ClosedOrUnknownDescriptorGivesNothing) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  close(fds[0]);
  // An empty string stands for "nothing to say" here, unlike describe_fd, which writes "not open"
  // for a closed number.
  EXPECT_EQ(stacktally_run::ProcDescriber(getpid()).describe(fds[0]), "");
  // The second argument replaces the /proc root. Descriptor 0 is asked for under a directory that
  // does not exist, so the lookup fails whether or not 0 is open.
  EXPECT_EQ(stacktally_run::ProcDescriber(getpid(), "/nonexistent-proc").describe(0), "");
}

TEST(DescribeFdEnds, PipeEndsShareTheirInode) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A second pipe as a control: without it, an inode field that held the same number for
  // everything would pass.
  int other[2];
  ASSERT_EQ(pipe(other), 0);
  char text[128];
  const FdDescription read_end = describe_fd(fds[0], text, sizeof(text));
  const FdDescription write_end = describe_fd(fds[1], text, sizeof(text));
  const FdDescription unrelated = describe_fd(other[0], text, sizeof(text));
  EXPECT_EQ(read_end.inode, write_end.inode);
  EXPECT_NE(read_end.inode, unrelated.inode);
  for (int fd : {fds[0], fds[1], other[0], other[1]}) close(fd);
}

// A buffer too small for the text: every size from none to more than enough
// gives the start of the full text, NUL-terminated, and says whether it was cut.
struct CutCase {
  const char* name;
  // Gets the scratch directory and returns an open descriptor, or -1 with errno set. The test
  // closes it.
  std::function<int(const std::string& dir)> open_one;
};

void PrintTo(const CutCase& row, std::ostream* out) { *out << row.name; }

const CutCase kCutCases[] = {
    // The path is read straight into the caller's buffer.
    {"file", [](const std::string& dir) {
       return open((dir + "/a-name-long-enough-to-cut").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
     }},
    // A prefix is put before the path afterwards.
    {"directory", [](const std::string& dir) { return open(dir.c_str(), O_RDONLY | O_DIRECTORY); }},
    // Prefix and path are both moved.
    {"memfd", [](const std::string&) { return memfd_create("a memfd name to cut", 0); }},
    // Pieces of formatted text.
    {"socketpair", [](const std::string&) {
       int fds[2];
       if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
       // One descriptor is all a row can return. The full text and the cut ones are all taken
       // after this close, so they describe the socket in the same state.
       close(fds[1]);
       return fds[0];
     }},
    {"eventfd", [](const std::string&) { return eventfd(0, 0); }},
};

class DescribeFdCut : public testing::TestWithParam<CutCase> {};

TEST_P(DescribeFdCut, EverySizeGivesTheStartOfTheText) {
  Scratch scratch;
  ASSERT_TRUE(scratch.ok());
  const int fd = GetParam().open_one(scratch.path());
  ASSERT_GE(fd, 0) << strerror(errno);
  char full[512];
  const FdDescription whole = describe_fd(fd, full, sizeof(full));
  // The full text is the yardstick for the loop, so it must itself be complete. The length check
  // after it makes sure there is something to cut.
  ASSERT_FALSE(whole.cut);
  ASSERT_GT(whole.length, 4u);

  // With size 0 there is no room even for the terminator. A null buffer is then allowed, the
  // length is 0 and the text counts as cut.
  EXPECT_EQ(describe_fd(fd, nullptr, 0).length, 0u);
  EXPECT_TRUE(describe_fd(fd, nullptr, 0).cut);
  // The first size that holds everything is length + 1, because of the NUL. For "eventfd", 7
  // characters long, size 7 gives "eventf" and is cut, and size 8 gives the whole word and is not.
  // Going to length + 2 also tries a buffer with room to spare.
  for (size_t size = 1; size <= whole.length + 2; ++size) {
    // One byte more than describe_fd is told of. It holds '#' and must still do so after the call.
    std::vector<char> buffer(size + 1, '#');
    const FdDescription d = describe_fd(fd, buffer.data(), size);
    const size_t expect_length = size - 1 < whole.length ? size - 1 : whole.length;
    EXPECT_EQ(d.length, expect_length) << "size " << size;
    EXPECT_EQ(std::string(buffer.data()), std::string(full, expect_length)) << "size " << size;
    EXPECT_EQ(d.cut, size <= whole.length) << "size " << size;
    EXPECT_EQ(buffer[size], '#') << "wrote past the buffer at size " << size;
  }
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DescribeFdCut, testing::ValuesIn(kCutCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DescribeFdErrors, NumbersThatHoldNothing) {
  char buffer[32];
  const int closed = open("/dev/null", O_RDONLY);
  ASSERT_GE(closed, 0);
  // Closed straight away to get a number that was valid a moment ago. Nothing may open a
  // descriptor between here and the loop, or the number could be in use again.
  close(closed);
  // The list goes from a just closed number to both ends of int, so a negative or huge number must
  // be answered like any other that is not open.
  for (int fd : {closed, -1, INT_MIN, INT_MAX, 1 << 20}) {
    const FdDescription d = describe_fd(fd, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "not open") << fd;
    EXPECT_EQ(static_cast<int>(d.kind), static_cast<int>(FdKind::kNotOpen)) << fd;
  }
}

// The IPv6 text must be what every other tool prints for the address.
TEST(FormatIpv6, MatchesInetNtop) {
  std::vector<std::array<uint8_t, 16>> addresses;
  auto from_text = [&](const char* text) {
    std::array<uint8_t, 16> a{};
    // ASSERT leaves the lambda and not the test: an address that does not parse is reported and
    // not added, and the remaining ones are still tried.
    ASSERT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
    addresses.push_back(a);
  };
  for (const char* text : {"::", "::1", "::2", "1::", "fe80::1", "2001:db8::1:0:0:1",
                           "2001:db8:0:0:1:0:0:1", "2001:0:0:1:0:0:0:1", "1:0:1:0:1:0:1:0",
                           "::ffff:127.0.0.1", "::1.2.3.4", "::ffff:0:1.2.3.4", "0:0:0:0:0:1:0:0",
                           "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "1:2:3:4:5:6:7:8",
                           "::0.0.1.0", "1::ffff:1.2.3.4"}) {
    from_text(text);
  }
  // Mostly zero groups, so that runs of every length and place turn up.
  std::mt19937 random(20261221);
  // The generator is seeded with a constant, so a failing address turns up again at the same place
  // in the next run.
  for (int i = 0; i < 20000; ++i) {
    std::array<uint8_t, 16> a{};
    for (int g = 0; g < 8; ++g) {
      const unsigned pick = random() % 8;
      // Of the eight picks, four give zero, one gives ffff, one gives 1 and two give a random
      // group. About half the groups are therefore zero, which produces the runs that "::"
      // shortens.
      const unsigned word = pick < 4 ? 0 : pick == 4 ? 0xffff : pick == 5 ? 1 : random() & 0xffff;
      // The high byte goes first, as in network order: the group 0x2001 is stored as 20 then 01.
      a[2 * g] = static_cast<uint8_t>(word >> 8);
      a[2 * g + 1] = static_cast<uint8_t>(word);
    }
    addresses.push_back(a);
  }
  for (const auto& a : addresses) {
    char expected[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, a.data(), expected, sizeof(expected)), nullptr);
    // A little more than INET6_ADDRSTRLEN, which is 46 with its NUL, so the longest text fits.
    char got[48];
    alloc_guard::ThreadAllocationCounter counter;
    const size_t n = fieldprobe::format_ipv6(a.data(), got, sizeof(got));
    const uint64_t calls = counter.calls();
    // ASSERT stops at the first address that differs; otherwise one mistake could be reported
    // thousands of times.
    ASSERT_STREQ(got, expected);
    ASSERT_EQ(n, strlen(expected));
    ASSERT_EQ(calls, 0u);
  }
}

// A list of descriptor numbers and its folded text. The text also serves as the row's printed
// name.
struct FoldCase {
  std::vector<int> fds;
  const char* expected;
};

void PrintTo(const FoldCase& row, std::ostream* out) { *out << '"' << row.expected << '"'; }

// Both ends are included: range(5, 9) gives five numbers. last must be below INT_MAX, because the
// loop has to step past it to end, which is why the row at INT_MAX spells out its numbers.
std::vector<int> range(int first, int last) {
  std::vector<int> out;
  for (int i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// Puts the parts one after another, without sorting or dropping repeats, so a row can keep an
// order that is deliberately wrong.
std::vector<int> join(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The limit counts runs, not numbers: 0-99 uses one of the eight places, just as 200 does. The
// rest is counted in numbers, so 900-909 becomes "(10 more)" although it is a single run. Two
// neighbours already fold, as 3 and 4 give "3-4".
const FoldCase kFoldCases[] = {
    {{}, ""},
    {{3}, "3"},
    {{3, 4}, "3-4"},
    {{3, 5}, "3, 5"},
    {join({{3}, range(5, 9), {12}}), "3, 5-9, 12"},
    {{0, 1, 2, 4, 6, 7, 9, 11, 13, 15}, "0-2, 4, 6-7, 9, 11, 13, 15"},
    // Eight runs shown, then what is left is counted, not listed.
    {join({{1, 3, 5, 7, 9, 11, 13, 15}, range(17, 23)}), "1, 3, 5, 7, 9, 11, 13, 15 (7 more)"},
    {join({range(0, 99), {200, 300, 400, 500, 600, 700, 800}, range(900, 909)}),
     "0-99, 200, 300, 400, 500, 600, 700, 800 (10 more)"},
    {range(10, 4105), "10-4105"},
    // Out of order or repeated: never merged into a run that is not there.
    {{5, 3, 4}, "5, 3-4"},
    {{3, 3, 4}, "3, 3-4"},
    {{INT_MAX - 1, INT_MAX}, "2147483646-2147483647"},
};

class FoldFdList : public testing::TestWithParam<FoldCase> {};

TEST_P(FoldFdList, FoldsRunsAndCountsTheRest) {
  const FoldCase& c = GetParam();
  // The size that callers are meant to provide, so the rows also show that none of these lists is
  // cut in it.
  char buffer[fieldprobe::kFoldedListMax];
  alloc_guard::ThreadAllocationCounter counter;
  const size_t n = fieldprobe::fold_fd_list(c.fds.data(), c.fds.size(), buffer, sizeof(buffer));
  const uint64_t calls = counter.calls();
  EXPECT_STREQ(buffer, c.expected);
  EXPECT_EQ(n, strlen(c.expected));
  // Folding must not allocate, the same rule the tests above set for describe_fd and format_ipv6.
  EXPECT_EQ(calls, 0u);
}

INSTANTIATE_TEST_SUITE_P(Lists, FoldFdList, testing::ValuesIn(kFoldCases));

TEST(FoldFdListLimits, TheLongestListFitsAndASmallBufferIsCut) {
  // Eight runs of two ten-digit numbers, then more: the widest a list can be
  // short of a 20-digit count.
  std::vector<int> fds;
  // Steps of ten keep the pairs apart: 2000000000-2000000001, then 2000000010-2000000011, and so
  // on up to the eight runs that are shown.
  for (int run = 0; run < 8; ++run) {
    fds.push_back(2000000000 + run * 10);
    fds.push_back(2000000000 + run * 10 + 1);
  }
  // A ninth run, which is not listed and so brings in the "(1 more)" at the end.
  fds.push_back(2100000000);
  char buffer[fieldprobe::kFoldedListMax];
  const size_t n = fieldprobe::fold_fd_list(fds.data(), fds.size(), buffer, sizeof(buffer));
  EXPECT_EQ(n, strlen(buffer));
  // The text already holds a one-digit count. Twenty more characters cover the longest 64-bit
  // count, and the strict comparison leaves a place for the NUL.
  EXPECT_LT(n + 20, sizeof(buffer)) << "no room left for a 20-digit count";
  // The ending " (1 more)" is nine characters long, counting its leading space.
  EXPECT_EQ(std::string(buffer).substr(n - 9), " (1 more)");

  char small[8];
  memset(small, '#', sizeof(small));
  const int list[] = {3, 5, 6, 7, 8, 9, 12};
  // The full text would be "3, 5-9, 12". The function is told of 6 of the 8 bytes, so five
  // characters and the NUL fit, and the byte after them must keep its '#'.
  EXPECT_EQ(fieldprobe::fold_fd_list(list, 7, small, 6), 5u);
  EXPECT_STREQ(small, "3, 5-");
  EXPECT_EQ(small[6], '#');
  // As with describe_fd, a null buffer goes with size 0, and the length returned is what was
  // written, not what would have been needed.
  EXPECT_EQ(fieldprobe::fold_fd_list(list, 7, nullptr, 0), 0u);
}

}  // namespace
