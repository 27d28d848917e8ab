// The probe's interposers, call by call. This binary links libfieldprobe.so and
// defines the three tracker functions itself: the executable comes first in the
// lookup scope, so the probe's calls land here and every add and remove can be
// checked against what the call did.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <linux/openat2.h>
#include <mqueue.h>
#include <pty.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
// Some C libraries' copy of this header leaves out the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <setjmp.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_guard.h"

// The C library calls these checked forms of open in fortified builds. They are declared by hand
// so that the table below can call them directly, whatever fortify level this binary is compiled
// with.
extern "C" int __open_2(const char*, int);
extern "C" int __open64_2(const char*, int);

namespace {

struct Event {
  char op;  // 'a' add, 'r' remove
  int fd;
  bool open_then;  // for a remove: the descriptor was still open when it came
  bool operator==(const Event& other) const {
    return op == other.op && fd == other.fd && open_then == other.open_then;
  }
};

// gtest finds this by argument-dependent lookup when a comparison fails. A remove of 7 that came
// in time prints as r7, one that came too late as r7(closed).
void PrintTo(const Event& e, std::ostream* os) {
  *os << e.op << e.fd << (e.open_then ? "" : "(closed)");
}

// The log is a fixed array so that recording an event needs no allocation, wherever the tracker is
// called from. Events past the limit are still counted but not stored.
constexpr int kMaxEvents = 4096;
Event g_events[kMaxEvents];
// The next free slot in g_events and the number of events so far. Cases also set it back to 0 in
// the middle of their action, which discards the events of their own preparation.
std::atomic<int> g_count{0};
std::atomic<bool> g_capture{false};
// Stays -1 in the test process, where a dump therefore writes nothing. in_child sets it in the
// forked child only.
int g_dump_pipe = -1;

// The numbers that hold a record in the stand-in tracker, captured or not.
constexpr int kHeldNumbers = 1 << 16;
// Unlike the event log this is kept up to date outside captures too, so a test can ask which
// numbers got their record earlier. It starts all false, being static storage.
std::atomic<bool> g_holds_record[kHeldNumbers];

// Shared by both tracker functions. The held flag has to be set before the capture check, or adds
// made between captures would be missing from records_now and from the vfork test's precondition.
void note(char op, int fd, bool open_then) {
  if (fd >= 0 && fd < kHeldNumbers) g_holds_record[fd] = op == 'a';
  if (!g_capture.load()) return;
  // fetch_add hands each caller a slot of its own, so two threads recording at once cannot
  // overwrite each other's event.
  int i = g_count.fetch_add(1);
  if (i < kMaxEvents) g_events[i] = Event{op, fd, open_then};
}

}  // namespace

// The stand-in tracker. Like the real one it opens files of its own (the
// unwinder does), which must not come back here, and it changes errno, which the
// program must not see.
__attribute__((visibility("default"))) void add_backtrace(int fd) {
  // This open goes through the probe again. Were it treated like the program's own, it would call
  // add_backtrace, which would open again without end, so the cases also depend on the probe
  // stopping this re-entry.
  int own = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (own >= 0) close(own);
  note('a', fd, true);
  // EDOM is an error that none of the tested calls is expected to give, so finding it after a call
  // shows that the tracker's errno got through to the program.
  errno = EDOM;
}

__attribute__((visibility("default"))) void remove_backtrace(int fd) {
  // F_GETFD fails on a number that is not open, so this probes whether the remove came before the
  // real close. For close(7) the expected event is r7 with true; forgetting 7 only after closing
  // it would record false, and another thread could by then own the number.
  note('r', fd, fcntl(fd, F_GETFD) != -1);
  errno = EDOM;
}

// Called from signal handlers too: no allocation.
__attribute__((visibility("default"))) void dump_backtraces(const char* dir) {
  // Without a pipe there is nobody to report to, as in the test process itself.
  if (g_dump_pipe < 0) return;
  char text[256] = "dump:";
  // At most 248 characters are copied: 5 for the prefix, 248, the newline and the terminator make
  // 255, which fits in the 256 bytes. A null directory gives the text dump:(null), which kOneDump
  // expects.
  strncat(text, dir != nullptr ? dir : "(null)", sizeof(text) - 8);
  strcat(text, "\n");
  ssize_t ignored = write(g_dump_pipe, text, strlen(text));
  (void)ignored;
}

namespace {

Event add(int fd) { return {'a', fd, true}; }
// An expected remove demands that the descriptor was still open, so each case built with it also
// checks the order of forgetting and closing.
Event removed(int fd) { return {'r', fd, true}; }

// Runs action with recording on and returns what the tracker saw. The action itself supplies the
// expected list through the second parameter, because descriptor numbers are known only once the
// calls have been made. If the action throws, recording stays on and the caller has to switch it
// off.
std::vector<Event> capture(const std::function<std::vector<Event>()>& action,
                           std::vector<Event>& expected) {
  g_count = 0;
  g_capture = true;
  expected = action();
  g_capture = false;
  // The count can run past the array, since note goes on counting when it no longer stores, so it
  // is clamped before it is used as a length.
  int n = std::min(g_count.load(), kMaxEvents);
  return std::vector<Event>(g_events, g_events + n);
}

// Thrown by a case whose call this machine refuses (no privilege, disabled).
struct Unavailable {
  std::string why;
};

// Turns a refusal by the kernel or its configuration into a skip. errno must still be that of the
// call, so nothing may come between the call and this function. Errors outside the list, such as
// EMFILE, are handed back as the negative result and do not skip the case.
int or_unavailable(int result, const char* what) {
  if (result < 0 && (errno == EPERM || errno == EACCES || errno == ENOSYS || errno == EOPNOTSUPP ||
                     errno == ENOENT || errno == EINVAL))
    throw Unavailable{std::string(what) + ": " + strerror(errno)};
  return result;
}

// Sends fds over one end of a socket pair in one SCM_RIGHTS message.
void send_rights(int socket, const std::vector<int>& fds) {
  // On a stream socket, descriptors travel only along with real data, so one byte goes with them.
  char byte = 'x';
  iovec iov{&byte, 1};
  // CMSG_SPACE includes the padding after the payload, while cmsg_len below uses CMSG_LEN, which
  // does not. With three descriptors on a 64-bit machine the buffer has 32 bytes and the header
  // states 28.
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  EXPECT_EQ(sendmsg(socket, &message, 0), 1);
}

// What recvmsg installed: the numbers in its SCM_RIGHTS headers.
std::vector<int> rights_of(msghdr& message) {
  // Collects the descriptors in the order the kernel laid them out, which is also the order in
  // which receive_case expects the adds.
  std::vector<int> fds;
  for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
    if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
    // The payload length is cmsg_len less the aligned header. On a 64-bit machine a length of 28
    // leaves 12 bytes, read at offsets 0, 4 and 8, so three descriptors. A payload that ends
    // partway through an int yields no extra number.
    for (size_t at = 0; at + sizeof(int) <= h->cmsg_len - CMSG_LEN(0); at += sizeof(int)) {
      int fd;
      // Copied bytewise, because CMSG_DATA does not promise a pointer aligned for int.
      memcpy(&fd, CMSG_DATA(h) + at, sizeof(fd));
      fds.push_back(fd);
    }
  }
  return fds;
}

// Receives one message into a control buffer of room bytes; the sockets and
// the sent descriptors are set up before counting starts.
std::vector<Event> receive_case(int sent, size_t room, bool through_syscall, bool many) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::vector<int> fds;
  for (int i = 0; i < sent; ++i) fds.push_back(open("/dev/null", O_RDONLY));
  send_rights(sv[0], fds);
  // The action already runs under capture, so the socket pair and the opens above have been
  // recorded. Starting again from 0 leaves only what the receive adds.
  g_count = 0;
  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[256];
  // recvmmsg takes an array of these and recvmsg a plain msghdr. Filling the header inside this
  // one element serves both paths with the same setup.
  mmsghdr one{};
  msghdr& message = one.msg_hdr;
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  // The kernel is told only about room bytes, which must not exceed the 256 of the buffer. A
  // smaller room is how a case provokes truncation.
  message.msg_controllen = room;
  long got;
  if (many) {
    got = through_syscall ? syscall(SYS_recvmmsg, sv[1], &one, 1, 0, nullptr)
                          : recvmmsg(sv[1], &one, 1, 0, nullptr);
    // Here 1 is the number of messages received; in the other branch it is the number of data
    // bytes.
    EXPECT_EQ(got, 1);
  } else {
    got = through_syscall ? syscall(SYS_recvmsg, sv[1], &message, 0) : recvmsg(sv[1], &message, 0);
    EXPECT_EQ(got, 1);
  }
  // On a 64-bit machine three descriptors need 32 bytes. A room of CMSG_SPACE for one int is 24,
  // so the message is cut, and the 8 bytes after the 16-byte header hold two descriptors, not one:
  // the padding is used as well.
  const bool cut = room < CMSG_SPACE(sizeof(int) * sent);
#ifndef PROBE_TEST_EMULATED
  // qemu-user rebuilds control messages for the guest and does not pass the
  // flag on; the descriptors it installs are what counts.
  EXPECT_EQ((message.msg_flags & MSG_CTRUNC) != 0, cut);
#endif
  std::vector<Event> expected;
  for (int fd : rights_of(message)) expected.push_back(add(fd));
  // A cut message carries as many as fit whole in the room after the header.
  EXPECT_EQ(expected.size(), cut ? (room - CMSG_LEN(0)) / sizeof(int) : static_cast<size_t>(sent));
  // Without this a message that delivered nothing would match an empty event list and the case
  // would pass without testing anything.
  EXPECT_GT(expected.size(), 0u);
  return expected;
}

// The action makes the calls and then builds the expected events from the numbers it got, listed
// in the order of the calls, since the comparison is by position.
struct Case {
  const char* name;
  std::function<std::vector<Event>()> action;  // returns the events it expects
};

// A fresh name, made without opening anything.
std::string temp_path() {
  // The process id separates runs that go on at the same time, and the counter separates the names
  // within one run.
  static int serial = 0;
  return "/tmp/probe-interpose-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
}

// Building the table makes no descriptor; the calls run only when a test invokes its action under
// capture. Many cases leave their descriptors open, so the number a later case gets from a plain
// open is not predictable and is read from the result. Cases that need a known number ask for one
// with F_DUPFD.
std::vector<Case> cases() {
  return {
      {"open", [] { int fd = open("/dev/null", O_RDONLY); return std::vector{add(fd)}; }},
      {"open_with_mode", [] {
         std::string p = temp_path();
         int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0600);
         // Unlinking removes only the name. The descriptor stays open, so no remove is expected.
         unlink(p.c_str());
         return std::vector{add(fd)};
       }},
      {"open64", [] { int fd = open64("/dev/null", O_RDONLY); return std::vector{add(fd)}; }},
      {"openat", [] { int fd = openat(AT_FDCWD, "/dev/null", O_RDONLY); return std::vector{add(fd)}; }},
      {"openat64", [] { int fd = openat64(AT_FDCWD, "/dev/null", O_RDONLY); return std::vector{add(fd)}; }},
      {"fortified_open", [] { int fd = __open_2("/dev/null", O_RDONLY); return std::vector{add(fd)}; }},
      {"fortified_open64", [] { int fd = __open64_2("/dev/null", O_RDONLY); return std::vector{add(fd)}; }},
      {"creat", [] {
         std::string p = temp_path();
         int fd = creat(p.c_str(), 0600);
         unlink(p.c_str());
         return std::vector{add(fd)};
       }},
      {"mkstemp", [] {
         // mkstemp writes the chosen name over the X characters, so this has to be a writable
         // array, and the unlink below then sees the real name.
         char p[] = "/tmp/probe-interpose.XXXXXX";
         int fd = mkstemp(p);
         unlink(p);
         return std::vector{add(fd)};
       }},
      {"mkostemp", [] {
         char p[] = "/tmp/probe-interpose.XXXXXX";
         int fd = mkostemp(p, O_CLOEXEC);
         unlink(p);
         return std::vector{add(fd)};
       }},
      {"failed_open_records_nothing", [] {
         int fd = open("/nonexistent/file", O_RDONLY);
         EXPECT_EQ(fd, -1);
         // The failed call's own error has to survive the probe, besides no event being recorded.
         EXPECT_EQ(errno, ENOENT);
         return std::vector<Event>{};
       }},
      {"socket", [] { int fd = socket(AF_UNIX, SOCK_DGRAM, 0); return std::vector{add(fd)}; }},
      {"socketpair", [] {
         int sv[2];
         EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
         return std::vector{add(sv[0]), add(sv[1])};
       }},
      {"accept_and_accept4", [] {
         int server = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::string name = "probe-interpose-" + std::to_string(getpid());
         memcpy(addr.sun_path + 1, name.data(), name.size());  // abstract
         // An abstract name starts with a zero byte and has no terminator, so its length has to be
         // given exactly: the offset of sun_path, 1 for the zero byte, and the characters of the
         // name. No file is created that would need removal.
         socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
         EXPECT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), len), 0);
         // With room for two waiting connections both connects finish before anything is accepted,
         // so a single thread can play both sides.
         EXPECT_EQ(listen(server, 2), 0);
         int c1 = socket(AF_UNIX, SOCK_STREAM, 0);
         EXPECT_EQ(connect(c1, reinterpret_cast<sockaddr*>(&addr), len), 0);
         int c2 = socket(AF_UNIX, SOCK_STREAM, 0);
         EXPECT_EQ(connect(c2, reinterpret_cast<sockaddr*>(&addr), len), 0);
         int a1 = accept(server, nullptr, nullptr);
         int a2 = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
         return std::vector{add(server), add(c1), add(c2), add(a1), add(a2)};
       }},
      {"pipe", [] {
         int p[2];
         EXPECT_EQ(pipe(p), 0);
         return std::vector{add(p[0]), add(p[1])};
       }},
      {"pipe2", [] {
         int p[2];
         EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
         return std::vector{add(p[0]), add(p[1])};
       }},
      {"dup", [] {
         int fd = open("/dev/null", O_RDONLY);
         int copy = dup(fd);
         return std::vector{add(fd), add(copy)};
       }},
      {"dup2_onto_an_open_descriptor_replaces_its_record", [] {
         int a = open("/dev/null", O_RDONLY);
         int b = open("/dev/zero", O_RDONLY);
         EXPECT_EQ(dup2(a, b), b);
         // The kernel closes the old b inside dup2, and no separate remove is expected for it: the
         // second add on the same number takes the place of the first record.
         return std::vector{add(a), add(b), add(b)};
       }},
      {"dup2_onto_itself_changes_nothing", [] {
         int a = open("/dev/null", O_RDONLY);
         // dup2 onto the same open number returns it without closing or opening anything, so the
         // record made by the open has to stay as it is.
         EXPECT_EQ(dup2(a, a), a);
         return std::vector{add(a)};
       }},
      {"dup2_that_fails_records_nothing", [] {
         int a = open("/dev/null", O_RDONLY);
         // The source is not open, so the kernel fails before it touches the target. Descriptor a
         // stays open and must keep its record.
         EXPECT_EQ(dup2(100000, a), -1);
         return std::vector{add(a)};
       }},
      {"dup3", [] {
         int a = open("/dev/null", O_RDONLY);
         int b = open("/dev/zero", O_RDONLY);
         EXPECT_EQ(dup3(a, b, O_CLOEXEC), b);
         return std::vector{add(a), add(b), add(b)};
       }},
      {"fcntl_dupfd_and_cloexec", [] {
         int a = open("/dev/null", O_RDONLY);
         // F_DUPFD gives the lowest free number at or above its argument, which is why the checks
         // below compare with GE and not with an exact number.
         int b = fcntl(a, F_DUPFD, 500);
         int c = fcntl(a, F_DUPFD_CLOEXEC, 600);
         EXPECT_GE(b, 500);
         EXPECT_GE(c, 600);
         // F_GETFL goes through the same fcntl but returns flags. Taking any result that is not
         // negative for a descriptor would record a bogus number.
         EXPECT_NE(fcntl(a, F_GETFL), -1);  // not a new descriptor
         return std::vector{add(a), add(b), add(c)};
       }},
      {"eventfd", [] { int fd = eventfd(0, 0); return std::vector{add(fd)}; }},
      {"epoll_create", [] { int fd = epoll_create(4); return std::vector{add(fd)}; }},
      {"epoll_create1", [] { int fd = epoll_create1(EPOLL_CLOEXEC); return std::vector{add(fd)}; }},
      {"timerfd_create", [] { int fd = timerfd_create(CLOCK_MONOTONIC, 0); return std::vector{add(fd)}; }},
      {"signalfd_new_and_reused", [] {
         sigset_t mask;
         sigemptyset(&mask);
         sigaddset(&mask, SIGUSR1);
         int fd = signalfd(-1, &mask, 0);
         sigaddset(&mask, SIGUSR2);
         // With an existing descriptor signalfd returns that same number. A second add here would
         // replace the record of where it was really made.
         EXPECT_EQ(signalfd(fd, &mask, 0), fd);  // only changes the mask
         return std::vector{add(fd)};
       }},
      {"inotify_init", [] { int fd = inotify_init(); return std::vector{add(fd)}; }},
      {"inotify_init1", [] { int fd = inotify_init1(IN_CLOEXEC); return std::vector{add(fd)}; }},
      {"memfd_create", [] { int fd = memfd_create("probe", 0); return std::vector{add(fd)}; }},
      {"fopen_and_fclose", [] {
         FILE* f = fopen("/dev/null", "r");
         // The number has to be read before fclose, after which the stream may no longer be used.
         int fd = fileno(f);
         fclose(f);
         return std::vector{add(fd), removed(fd)};
       }},
      {"fopen64", [] {
         FILE* f = fopen64("/dev/null", "r");
         return std::vector{add(fileno(f))};
       }},
      {"fdopen_makes_nothing_but_its_fclose_closes", [] {
         int fd = open("/dev/null", O_RDONLY);
         FILE* f = fdopen(fd, "r");
         // The stream took over the descriptor at fdopen, so fclose closes it and the record from
         // the earlier open has to go, although fdopen itself adds nothing.
         fclose(f);
         return std::vector{add(fd), removed(fd)};
       }},
      {"freopen_closes_the_old_and_opens_anew", [] {
         FILE* f = fopen("/dev/null", "r");
         // Taken before freopen, because the stream afterwards reports its new number, which may
         // well equal the old one. The expected order of remove and then add keeps the two apart.
         int old = fileno(f);
         f = freopen("/dev/zero", "r", f);
         return std::vector{add(old), removed(old), add(fileno(f))};
       }},
      {"tmpfile", [] { FILE* f = tmpfile(); return std::vector{add(fileno(f))}; }},
      {"popen_and_pclose", [] {
         FILE* f = popen("true", "r");
         int fd = fileno(f);
         pclose(f);
         return std::vector{add(fd), removed(fd)};
       }},
      {"opendir_and_closedir", [] {
         DIR* d = opendir("/");
         int fd = dirfd(d);
         closedir(d);
         return std::vector{add(fd), removed(fd)};
       }},
      {"close_removes_while_still_open", [] {
         int fd = open("/dev/null", O_RDONLY);
         EXPECT_EQ(close(fd), 0);
         return std::vector{add(fd), removed(fd)};
       }},
      // Failing calls keep the C library's result and errno, and never become
      // work for the tracker (a close loop over every number up to the limit
      // must not map the tracker's overflow block).
      {"failing_calls_fail_as_in_libc_and_record_nothing", [] {
         // One row per call: its label for the failure message, the call with its result reduced
         // to -1 on failure, and the errno that has to remain.
         struct Failing {
           const char* call;
           std::function<long()> run;
           int error;
         };
         // The rows rely on 5000, 6000 and 100000 not being open. Two rows look alike but differ
         // by rule: dup2 onto itself fails with EBADF only because the number is closed, while
         // dup3 refuses equal numbers with EINVAL.
         const Failing failing[] = {
             {"close(-1)", [] { return long{close(-1)}; }, EBADF},
             {"close(5000)", [] { return long{close(5000)}; }, EBADF},
             {"close(100000)", [] { return long{close(100000)}; }, EBADF},
             {"closedir(NULL)", [] {
                // The volatile pointer keeps the compiler from seeing a constant null passed to
                // closedir, which it could warn about or use for optimization.
                DIR* volatile none = nullptr;
                return long{closedir(none)};
              }, EINVAL},
             {"dup(-1)", [] { return long{dup(-1)}; }, EBADF},
             {"dup2(-1, 5)", [] { return long{dup2(-1, 5)}; }, EBADF},
             {"dup2(6000, 6000)", [] { return long{dup2(6000, 6000)}; }, EBADF},
             {"dup3(4, 4, 0)", [] { return long{dup3(4, 4, 0)}; }, EINVAL},
             {"fcntl(-1, F_DUPFD)", [] { return long{fcntl(-1, F_DUPFD, 0)}; }, EBADF},
             {"signalfd(-5)", [] {
                sigset_t mask;
                sigemptyset(&mask);
                return long{signalfd(-5, &mask, 0)};
              }, EBADF},
             {"socketpair(bad domain)", [] {
                // The array is filled with recognizable values. If the numbers were recorded
                // without looking at the result, the tracker would be called with -7.
                int sv[2] = {-7, -7};
                return long{socketpair(-1, SOCK_STREAM, 0, sv)};
              }, EAFNOSUPPORT},
             {"opendir(missing)", [] { return opendir("/nonexistent/dir") == nullptr ? -1L : 0L; }, ENOENT},
             {"fopen(missing)", [] { return fopen("/nonexistent/file", "r") == nullptr ? -1L : 0L; }, ENOENT},
             {"close_range(9000, 8000)", [] { return long{close_range(9000, 8000, 0)}; }, EINVAL},
         };
         for (const Failing& f : failing) {
           // Cleared for each row, so that the error left by the row before cannot pass for this
           // one's.
           errno = 0;
           EXPECT_EQ(f.run(), -1) << f.call;
           EXPECT_EQ(errno, f.error) << f.call;
         }
         return std::vector<Event>{};
       }},
      {"close_of_a_negative_number_records_nothing", [] {
         EXPECT_EQ(close(-1), -1);
         return std::vector<Event>{};
       }},
      {"close_range_removes_every_recorded_number_in_it", [] {
         // The expected list names 700 and 702 outright, which holds only if both are free on
         // entry. The descriptor that the inner open made keeps its low number and stays open,
         // outside the range.
         int a = fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 700);
         int b = fcntl(a, F_DUPFD, 702);
         g_count = 0;  // only the removes matter here
         // Both ends are inclusive, so 702 is closed as well.
         EXPECT_EQ(close_range(700, 702, 0), 0);
         // 701 never held a record: nothing for the tracker to forget.
         return std::vector{removed(700), removed(702)};
         (void)b;
       }},
      {"close_range_with_unknown_flags_is_refused_and_forgets_nothing", [] {
         int a = fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 720);
         g_count = 0;
         EXPECT_EQ(close_range(720, 720, 0x40000000), -1);
         EXPECT_EQ(errno, EINVAL);
         EXPECT_EQ(close_range(721, 720, 0), -1);  // first past last
         // The refused calls closed nothing, so forgetting the record would lose a descriptor that
         // is still open.
         EXPECT_NE(fcntl(a, F_GETFD), -1);
         return std::vector<Event>{};
       }},
      {"recvmsg_takes_every_descriptor_of_the_message", [] { return receive_case(3, 256, false, false); }},
      {"recvmsg_cut_takes_what_the_kernel_installed", [] {
         return receive_case(3, CMSG_SPACE(sizeof(int)), false, false);
       }},
      {"recvmmsg", [] { return receive_case(2, 256, false, true); }},
      {"syscall_recvmsg", [] { return receive_case(2, 256, true, false); }},
      {"syscall_recvmmsg_cut", [] { return receive_case(2, CMSG_SPACE(sizeof(int)), true, true); }},
      {"syscall_openat_and_close", [] {
         int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY));
         EXPECT_EQ(syscall(SYS_close, fd), 0);
         return std::vector{add(fd), removed(fd)};
       }},
      {"syscall_openat2", [] {
         // Starts zeroed because openat2 rejects values it does not expect, for example a mode
         // without a creating flag.
         open_how how{};
         how.flags = O_RDONLY;
         int fd = or_unavailable(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, "/dev/null", &how, sizeof(how))), "openat2");
         return std::vector{add(fd)};
       }},
      {"syscall_pipe2_socketpair_dup3_fcntl", [] {
         int p[2], sv[2];
         EXPECT_EQ(syscall(SYS_pipe2, p, O_CLOEXEC), 0);
         EXPECT_EQ(syscall(SYS_socketpair, AF_UNIX, SOCK_STREAM, 0, sv), 0);
         int onto = static_cast<int>(syscall(SYS_dup3, p[0], 730, O_CLOEXEC));
         int above = static_cast<int>(syscall(SYS_fcntl, p[0], F_DUPFD_CLOEXEC, 740));
         // The result is 1, which is also a plausible descriptor number, so fcntl has to be judged
         // by its command and not by its result.
         EXPECT_EQ(syscall(SYS_fcntl, p[0], F_GETFD), FD_CLOEXEC);  // not a new descriptor
         return std::vector{add(p[0]), add(p[1]), add(sv[0]), add(sv[1]), add(onto), add(above)};
       }},
      {"syscall_close_range_removes_and_refused_forgets_nothing", [] {
         int a = fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 750);
         g_count = 0;
         EXPECT_EQ(syscall(SYS_close_range, 750, 750, 0x40000000), -1);
         // Only this second call succeeds, so exactly one remove is expected. A remove from the
         // refused call before it would show as an additional event.
         EXPECT_EQ(syscall(SYS_close_range, 750, 750, 0), 0);
         return std::vector{removed(a)};
       }},
      {"syscall_of_other_numbers_records_nothing", [] {
         EXPECT_EQ(syscall(SYS_getpid), getpid());
         int fd = open("/dev/null", O_RDONLY);
         // Drops the add of the open. What is counted from here on could come only from the read
         // and the failed close.
         g_count = 0;
         char byte;
         // Reading /dev/null returns 0 for end of file. Taken for a descriptor, that would record
         // standard input.
         EXPECT_EQ(syscall(SYS_read, fd, &byte, 1), 0);
         EXPECT_EQ(syscall(SYS_close, -1), -1);
         EXPECT_EQ(errno, EBADF);
         return std::vector<Event>{};
       }},
      {"syscall_makers", [] {
         std::vector<Event> expected;
         sigset_t mask;
         sigemptyset(&mask);
         sigaddset(&mask, SIGUSR1);
         // The elements of a braced list are evaluated from left to right, so the adds arrive in
         // the order in which the loop appends them to expected. The raw signalfd4 call also needs
         // the size of the kernel's signal set, 8 bytes, and not that of sigset_t.
         for (long fd : {syscall(SYS_eventfd2, 0, 0), syscall(SYS_epoll_create1, 0),
                         syscall(SYS_memfd_create, "probe", 0), syscall(SYS_pidfd_open, getpid(), 0),
                         syscall(SYS_signalfd4, -1, &mask, sizeof(long) == 8 ? 8 : 8, 0),
                         syscall(SYS_timerfd_create, CLOCK_MONOTONIC, 0),
                         syscall(SYS_inotify_init1, 0), syscall(SYS_socket, AF_UNIX, SOCK_DGRAM, 0)}) {
           EXPECT_GE(fd, 0) << strerror(errno);
           expected.push_back(add(static_cast<int>(fd)));
         }
         return expected;
       }},
      {"syscall_accept4", [] {
         int server = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::string name = "probe-syscall-accept-" + std::to_string(getpid());
         memcpy(addr.sun_path + 1, name.data(), name.size());
         socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
         EXPECT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), len), 0);
         EXPECT_EQ(listen(server, 1), 0);
         int client = socket(AF_UNIX, SOCK_STREAM, 0);
         EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0);
         // Listening, connecting and their sockets are preparation, so only the accepted
         // connection is compared.
         g_count = 0;
         int got = static_cast<int>(syscall(SYS_accept4, server, nullptr, nullptr, SOCK_CLOEXEC));
         return std::vector{add(got)};
       }},
      {"syscall_userfaultfd", [] {
         int fd = or_unavailable(static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC)), "userfaultfd");
         return std::vector{add(fd)};
       }},
      {"syscall_perf_event_open", [] {
         // Lays out the start of the kernel's attribute block by hand. The size field says how
         // many bytes the kernel reads: 112 of the 176 here, and what is not set stays zero.
         struct {
           uint32_t type, size;
           uint64_t config, sample, sample_type, read_format, flags;
           char rest[128];
         } attr{};
         attr.type = 1;  // software
         attr.size = 112;
         attr.config = 0;  // cpu clock
         attr.flags = 1ull << 5 | 1ull << 6;  // exclude kernel and hypervisor
         int fd = or_unavailable(static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0)), "perf_event_open");
         return std::vector{add(fd)};
       }},
      {"syscall_io_uring_setup", [] {
         // The kernel reads this block and also writes its answer into it, so it has to be
         // writable, and zeroed for the fields that ask for nothing special.
         char params[120] = {};
         int fd = or_unavailable(static_cast<int>(syscall(SYS_io_uring_setup, 4, params)), "io_uring_setup");
         return std::vector{add(fd)};
       }},
      {"pidfd_open_and_getfd", [] {
         int pidfd = pidfd_open(getpid(), 0);
         int fd = open("/dev/null", O_RDONLY);
         // The pidfd refers to this very process, so the call copies one of our own descriptors.
         // The copy is a new number and needs its own add.
         int copy = or_unavailable(pidfd_getfd(pidfd, fd, 0), "pidfd_getfd");
         return std::vector{add(pidfd), add(fd), add(copy)};
       }},
      {"shm_open", [] {
         std::string name = "/probe-shm-" + std::to_string(getpid());
         int fd = or_unavailable(shm_open(name.c_str(), O_CREAT | O_RDWR, 0600), "shm_open");
         shm_unlink(name.c_str());
         return std::vector{add(fd)};
       }},
      {"mq_open", [] {
         std::string name = "/probe-mq-" + std::to_string(getpid());
         mq_attr attr{};
         attr.mq_maxmsg = 2;
         attr.mq_msgsize = 16;
         // On Linux a queue descriptor is a file descriptor, so it fits in an int and is recorded
         // like the rest. The mode and the attributes are variadic arguments that exist only with
         // O_CREAT, and an interposer has to fetch and forward both.
         int fd = or_unavailable(mq_open(name.c_str(), O_CREAT | O_RDWR, 0600, &attr), "mq_open");
         mq_unlink(name.c_str());
         mq_attr seen{};
         EXPECT_EQ(mq_getattr(fd, &seen), 0);
         EXPECT_EQ(seen.mq_msgsize, 16);  // the attributes reached the call
         return std::vector{add(fd)};
       }},
      {"posix_openpt_and_openpty", [] {
         int pt = or_unavailable(posix_openpt(O_RDWR | O_NOCTTY), "posix_openpt");
         int master = -1, slave = -1;
         // openpty returns 0 and delivers its two descriptors through the pointers, so the return
         // value is not what has to be recorded.
         EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
         return std::vector{add(pt), add(master), add(slave)};
       }},
      {"fanotify_init", [] {
         int fd = or_unavailable(fanotify_init(FAN_CLASS_NOTIF, O_RDONLY), "fanotify_init");
         return std::vector{add(fd)};
       }},
      {"fsopen", [] {
         int fd = or_unavailable(fsopen("tmpfs", 0), "fsopen");
         return std::vector{add(fd)};
       }},
      {"open_by_handle_at", [] {
         // file_handle ends in an array without a size. The bytes after it are its storage, and
         // handle_bytes tells the kernel that 128 of them may be filled.
         struct {
           file_handle head;
           unsigned char bytes[128];
         } handle{};
         handle.head.handle_bytes = sizeof(handle.bytes);
         int mount_id = 0;
         // This only writes the handle and opens nothing, so it has no event in the expected list.
         or_unavailable(name_to_handle_at(AT_FDCWD, "/etc/hosts", &handle.head, &mount_id, 0), "name_to_handle_at");
         int mount_fd = open("/etc", O_RDONLY | O_DIRECTORY);
         int fd = or_unavailable(open_by_handle_at(mount_fd, &handle.head, O_RDONLY), "open_by_handle_at");
         return std::vector{add(mount_fd), add(fd)};
       }},
      {"open_tree", [] {
         int fd = or_unavailable(open_tree(AT_FDCWD, "/", 0), "open_tree");
         return std::vector{add(fd)};
       }},
      {"close_range_past_every_recorded_number_removes_nothing_more", [] {
         int a = fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 720);
         g_count = 0;
         // The last number is the largest unsigned value, as a program passes to close everything
         // from some point up. Exactly one remove is expected, so 720 has to be free on entry and
         // no other record may lie above it.
         EXPECT_EQ(close_range(720, ~0u, 0), 0);
         (void)a;
         return std::vector{removed(720)};
       }},
      {"close_range_that_the_kernel_refuses_removes_nothing", [] {
         int a = fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 730);
         g_count = 0;
         errno = 0;
         EXPECT_EQ(close_range(730, 730, 0x4000), -1);
         EXPECT_EQ(errno, EINVAL);
         EXPECT_EQ(close_range(731, 730, 0), -1);
         EXPECT_NE(fcntl(a, F_GETFD), -1) << "still open, so its record must stay";
         return std::vector<Event>{};
       }},
      {"close_range_that_only_sets_cloexec_removes_nothing", [] {
         int a = fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 710);
         g_count = 0;
         // With this flag the descriptors are only marked for closing at exec. They stay open now,
         // so their records have to stay too.
         EXPECT_EQ(close_range(710, 710, CLOSE_RANGE_CLOEXEC), 0);
         (void)a;
         return std::vector<Event>{};
       }},
  };
}

class Interposer : public testing::TestWithParam<Case> {};

// Runs once for each entry of the table. The comparison covers number, order and kind of events,
// so an additional or a missing call into the tracker fails as surely as a wrong one.
TEST_P(Interposer, RecordsExactlyWhatTheCallDid) {
  std::vector<Event> expected;
  std::vector<Event> seen;
  try {
    seen = capture(GetParam().action, expected);
  } catch (const Unavailable& unavailable) {
    // The exception left capture before it could switch recording off. Left on, it would go on
    // logging events after this test is skipped.
    g_capture = false;
    GTEST_SKIP() << unavailable.why;
  }
  EXPECT_EQ(seen, expected);
}

// The entry's name becomes part of the test's name, so it has to be unique in the table and
// consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Probe, Interposer, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(Probe, LeavesErrnoAsTheCallLeftIt) {
  errno = 0;
  int fd = open("/dev/null", O_RDONLY);
  EXPECT_EQ(errno, 0) << "the tracker's errno leaked out of open";
  // Set again so that the check after close does not depend on what the open or the comparison
  // left behind.
  errno = 0;
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(errno, 0) << "the tracker's errno leaked out of close";
  EXPECT_EQ(open("/nonexistent/file", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Inside a handler that the program installed, nothing may reach the tracker
// (it allocates and locks); once the handler is left, even by siglongjmp,
// recording goes on.
sigjmp_buf g_escape;
bool g_leave_by_longjmp = false;
// The handler cannot return anything, so it leaves its descriptors here. The test closes the two
// pipe ends afterwards; the first was already closed in the handler.
int g_made_in_handler[3];

// Makes three descriptors and closes one, so up to four tracker calls could come from here if the
// handler were not recognized.
void on_usr1(int) {
  g_made_in_handler[0] = open("/dev/null", O_RDONLY);
  int p[2];
  if (pipe(p) == 0) {
    g_made_in_handler[1] = p[0];
    g_made_in_handler[2] = p[1];
  }
  close(g_made_in_handler[0]);
  // Control does not come back to whatever called the handler, so code placed after that call to
  // note the handler's end does not run on this path.
  if (g_leave_by_longjmp) siglongjmp(g_escape, 1);
}

void install_usr1() {
  struct sigaction action {};
  action.sa_handler = on_usr1;
  sigemptyset(&action.sa_mask);
  // A failed assertion in a helper returns only from the helper; the calling test goes on.
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
}

// A sanitizer runtime makes a pipe through the C library and closes it by a raw
// system call: its number keeps an old record, which a later close of that
// number rightly forgets. Those removes are not the handler's doing.
std::vector<Event> without_old_records(std::vector<Event> seen, const std::vector<bool>& held_before) {
  std::vector<Event> kept;
  std::vector<bool> old = held_before;
  for (const Event& e : seen) {
    const bool in_range = e.fd >= 0 && e.fd < kHeldNumbers;
    // Only the first remove of a number with an old record is dropped. With 12 held before, the
    // events r12 a12 r12 become a12 r12.
    if (e.op == 'r' && in_range && old[e.fd]) {
      old[e.fd] = false;
      continue;
    }
    // A new add takes the place of the old record, so a remove that follows belongs to the new one
    // and must be kept.
    if (e.op == 'a' && in_range) old[e.fd] = false;
    kept.push_back(e);
  }
  return kept;
}

std::vector<bool> records_now() {
  std::vector<bool> held(kHeldNumbers);
  // A number counts as stale when it has a record but is not open any more, meaning it was closed
  // without the probe noticing. Records of descriptors that are still open are left out, so their
  // removes are not filtered.
  for (int fd = 0; fd < kHeldNumbers; ++fd) held[fd] = g_holds_record[fd] && fcntl(fd, F_GETFD) == -1;
  return held;
}

TEST(Probe, NothingInsideAProgramsHandlerReachesTheTracker) {
  install_usr1();
  g_leave_by_longjmp = false;
  std::vector<Event> expected;
  // Taken before the handler runs, so that nothing the handler does can end up in the list of
  // excuses.
  const std::vector<bool> stale = records_now();
  std::vector<Event> seen = capture([] {
    // raise returns only after the handler has run in this thread, so everything it did falls
    // within the capture.
    raise(SIGUSR1);
    return std::vector<Event>{};
  }, expected);
  EXPECT_EQ(seen, expected);
  close(g_made_in_handler[1]);
  close(g_made_in_handler[2]);
  // The second capture shows that silence inside the handler did not become silence for good.
  seen = capture([] {
    int fd = open("/dev/null", O_RDONLY);
    return std::vector{add(fd)};
  }, expected);
  signal(SIGUSR1, SIG_DFL);
  EXPECT_EQ(without_old_records(seen, stale), expected);
}

TEST(Probe, AHandlerLeftBySiglongjmpIsLeftForGood) {
  install_usr1();
  g_leave_by_longjmp = true;
  std::vector<Event> expected;
  const std::vector<bool> stale = records_now();
  std::vector<Event> seen = capture([] {
    // The second argument saves the signal mask. SIGUSR1 is blocked while its handler runs, and
    // without the restored mask it would stay blocked after the jump.
    if (sigsetjmp(g_escape, 1) == 0) raise(SIGUSR1);
    return std::vector<Event>{};
  }, expected);
  EXPECT_EQ(seen, expected);
  close(g_made_in_handler[1]);
  close(g_made_in_handler[2]);
  seen = capture([] {
    int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return std::vector{add(fd), removed(fd)};
  }, expected);
  signal(SIGUSR1, SIG_DFL);
  EXPECT_EQ(without_old_records(seen, stale), expected);
}

// A vfork child shares its parent's memory, the stand-in tracker's events
// included: whatever it opens, replaces or closes (the parent's own records
// too) must reach no tracker at all.
TEST(Probe, VforkChildNeverRecordsIntoItsParentsTable) {
  const int parents = open("/dev/null", O_RDONLY);
  ASSERT_GE(parents, 0);
  // Checked first, because the last expectation on this flag would mean nothing if the record had
  // never been there.
  ASSERT_TRUE(g_holds_record[parents]);
  // The events are captured by hand here: the child writes into the same counter as the parent, so
  // one check in the parent covers both.
  g_count = 0;
  g_capture = true;
  // The parent stands still until the child calls _exit. Memory is shared but the descriptor table
  // is a copy, so closing parents in the child leaves the parent's descriptor open, and its record
  // has to stay.
  pid_t pid = vfork();
  if (pid == 0) {
    int fd = open("/dev/null", O_RDONLY);
    dup2(fd, 100);
    dup2(fd, parents);
    close(fd);
    close(100);
    syscall(SYS_close, parents);
    _exit(0);
  }
  g_capture = false;
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(g_count.load(), 0);
  // A remove from the child would have cleared this flag even if it had not been captured.
  EXPECT_TRUE(g_holds_record[parents]);
  // And the parent records again once its child has let go.
  std::vector<Event> expected;
  std::vector<Event> seen = capture([parents] {
    close(parents);
    int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return std::vector{removed(parents), add(fd), removed(fd)};
  }, expected);
  EXPECT_EQ(seen, expected);
}

// Runs body in a forked child with a pipe for the stand-in dump; returns what the
// dumps wrote and the child's wait status.
pid_t g_last_child = -1;

// body is expected to end the process itself. The text returned holds one line for each dump, so
// comparing it with kOneDump also shows that there was no second dump.
std::string in_child(const std::function<void()>& body, int& status) {
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    g_dump_pipe = p[1];
    body();
    // Reached only if body returns. The odd status keeps that apart from the codes the bodies use.
    _exit(99);
  }
  // The parent's copy of the write end has to go, or the read below would wait forever for an end
  // of file.
  close(p[1]);
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(p[0], buffer, sizeof(buffer))) > 0) out.append(buffer, n);
  close(p[0]);
  // Waiting comes after reading to the end: a child blocked on a full pipe could not exit, and
  // both sides would hang.
  waitpid(pid, &status, 0);
  g_last_child = pid;
  return out;
}

TEST(Probe, ForkedChildRecordsInItsOwnCopy) {
  int status = 0;
  in_child([] {
    g_count = 0;
    g_capture = true;
    int fd = open("/dev/null", O_RDONLY);
    g_capture = false;
    // The child judges itself and reports through its exit status, since its copy of the event log
    // is not visible to the parent.
    _exit(g_count.load() == 1 && g_events[0] == add(fd) ? 0 : 1);
  }, status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The probe writes the record file itself, its account of every descriptor
// complete before the tracker's dump logs the summary that a reader waits for.
const std::string kOneDump = "dump:(null)\n";

// The record file of the last child, in the directory from the environment.
std::string record_of_last_child() {
  // With user 1000 and child 4321 the name ends in track_u1000_p4321. The environment variable
  // must be set, as a std::string cannot be built from a null pointer.
  std::string path = std::string(getenv("STACKTALLY_PROBE_DIR")) + "/track_u" +
                     std::to_string(getuid()) + "_p" + std::to_string(g_last_child);
  std::string text;
  // A record that does not exist gives an empty text, so the searches in the tests fail instead of
  // this helper.
  if (FILE* f = fopen(path.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
    fclose(f);
  }
  return text;
}

// The environment of this test sets STACKTALLY_PROBE_DIR and _SIGNAL (USR2).
TEST(Probe, DumpsAtExitIntoTheDirectoryFromTheEnvironment) {
  int status = 0;
  EXPECT_EQ(in_child([] { exit(0); }, status), kOneDump);
  EXPECT_TRUE(WIFEXITED(status));
  std::string record = record_of_last_child();
  EXPECT_NE(record.find("== account open="), std::string::npos) << record;
  // The end marker with its newline is 7 characters long, so this demands that nothing follows it
  // and that the record was written to its end.
  EXPECT_EQ(record.substr(record.size() - 7), "== end\n") << record;
}

TEST(Probe, DumpsAtUnderscoreExit) {
  int status = 0;
  EXPECT_EQ(in_child([] { _exit(4); }, status), kOneDump);
  EXPECT_EQ(WEXITSTATUS(status), 4);
  EXPECT_NE(record_of_last_child().find("== end\n"), std::string::npos);
}

TEST(Probe, DumpsOnTheReportSignalAndGoesOn) {
  int status = 0;
  std::string out = in_child([] {
    // Twice, to show that the first report neither ends the process nor uses up the handler.
    raise(SIGUSR2);
    raise(SIGUSR2);
    _exit(5);
  }, status);
  EXPECT_EQ(out, kOneDump + kOneDump + kOneDump);  // twice on the signal, once at _exit
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

// A dump that says what each descriptor is still allocates nothing (it may run
// in a signal handler), and its record file names the descriptors it found.
TEST(Probe, DumpDescribesEachGroupsDescriptorsWithoutAllocating) {
  int status = 0;
  in_child([] {
    // First proves that the counter sees a known allocation. If it did not, the zero expected
    // later would say nothing about the dump. The statuses tell the outcomes apart: 3 for a blind
    // counter, 4 and 5 for failed preparation, 1 for a dump that allocated.
    alloc_guard::ThreadAllocationCounter control;
    free(strdup("control"));
    if (control.calls() == 0) _exit(3);  // the guard does not see this binary
    const int file = open("/etc/hostname", O_RDONLY | O_CLOEXEC);
    int ends[2];
    if (file < 0 || pipe(ends) != 0) _exit(4);
    // Fixed numbers let the parent search for exact lines, as it does not learn the numbers open
    // and pipe gave out in the child.
    if (dup2(file, 40) != 40 || dup2(ends[1], 41) != 41) _exit(5);
    alloc_guard::ThreadAllocationCounter counter;
    raise(SIGUSR2);
    // Read straight after the signal, before anything else in the child could add to the count.
    const uint64_t calls = counter.calls();
    // The exit dump would write the record again: leave it as the signal's.
    syscall(SYS_exit_group, calls == 0 ? 0 : 1);
  }, status);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_NE(WEXITSTATUS(status), 3) << "alloc_guard does not count in this binary";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the dump allocated";
  const std::string record = record_of_last_child();
  // No stack in this binary (the stand-in tracker keeps none): the numbers
  // come under their origin.
  EXPECT_NE(record.find("== fd unseen 40 /etc/hostname\n"), std::string::npos) << record;
  struct stat st {};
  ASSERT_EQ(stat("/etc/hostname", &st), 0);
  // The inode differs from run to run, so the line is matched in two parts, the second searched
  // for from where the first was found.
  const size_t at = record.find("== fd unseen 41 pipe inode ");
  ASSERT_NE(at, std::string::npos) << record;
  EXPECT_NE(record.find(" (write end)\n", at), std::string::npos) << record;
  EXPECT_NE(record.find("== fds standard 0 1 2\n"), std::string::npos) << record;
  EXPECT_LT(record.find("== fds "), record.find("== end\n"));
}

struct FatalCase {
  const char* name;
  int sig;
};
class FatalSignal : public testing::TestWithParam<FatalCase> {};

TEST_P(FatalSignal, DumpsThenDiesOfTheSameSignal) {
  int status = 0;
  int sig = GetParam().sig;
#ifdef PROBE_TEST_SANITIZER_OWNS_SEGV
  if (sig == SIGSEGV) GTEST_SKIP() << "the sanitizer runtime handles SIGSEGV in this build";
#endif
  std::string out = in_child([sig] {
    // A real fault is made instead of a raised signal, so the path through the faulting
    // instruction is tested. volatile keeps the compiler from dropping the store.
    if (sig == SIGSEGV) {
      *static_cast<volatile int*>(nullptr) = 1;
    }
    // Should the process survive this, in_child exits with 99 and the check for death by signal
    // fails.
    raise(sig);
  }, status);
  EXPECT_EQ(out, kOneDump);
  EXPECT_NE(record_of_last_child().find("== end\n"), std::string::npos);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  // The parent has to see the original signal, so after dumping the process must still die of it
  // and not exit with a code of its own.
  EXPECT_EQ(WTERMSIG(status), sig);
}

INSTANTIATE_TEST_SUITE_P(Probe, FatalSignal,
                         testing::Values(FatalCase{"SIGTERM", SIGTERM}, FatalCase{"SIGHUP", SIGHUP},
                                         FatalCase{"SIGABRT", SIGABRT}, FatalCase{"SIGSEGV", SIGSEGV}),
                         [](const testing::TestParamInfo<FatalCase>& info) { return info.param.name; });

}  // namespace
