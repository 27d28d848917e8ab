// The log writer: one datagram per record to the log daemon, standard error
// when the daemon cannot be reached, and fatal reports on top of both.
//
// Everything here runs in signal handlers and in processes that are already
// failing, so it lives on the caller's stack and in system calls only: no heap,
// no lock, no static buffer, no stdio.
#include <async_safe/log.h>

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "format_engine.h"
#include "retry.h"

// Android's C library keeps the message that its abort report (and the crash
// log) shows; other C libraries have no such thing, and the reference then
// resolves to null.
extern "C" void android_set_abort_message(const char* message) __attribute__((weak));

namespace {

using async_safe::BufferOutputStream;
using async_safe::out_vformat;
using async_safe::retry_on_eintr;

// Every composed record is cut to fit here, NUL included.
constexpr size_t kLogLineSize = 1024;

constexpr char kDaemonSocketPath[] = "/dev/socket/logdw";
constexpr int kCrashPriority = ANDROID_LOG_FATAL;
constexpr uint8_t kLogIdMain = 0;
constexpr uint8_t kLogIdCrash = 4;

// The datagram's integers travel in the sender's byte order, which the daemon
// reads as little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the record header is little-endian");
// The daemon expects the full address length, not the length of the path.
static_assert(sizeof(sockaddr_un) == 110, "sockaddr_un is a 16-bit family and a 108-byte path");

class ErrnoSaver {
 public:
  ErrnoSaver() noexcept : saved_(errno) {}
  ~ErrnoSaver() { errno = saved_; }
  ErrnoSaver(const ErrnoSaver&) = delete;
  ErrnoSaver& operator=(const ErrnoSaver&) = delete;

 private:
  const int saved_;
};

inline iovec piece(const void* base, size_t length) noexcept {
  return iovec{const_cast<void*>(base), length};
}

// socket and close go through the generic system-call entry: on Android the C
// library's socket() may be hooked to consult the network daemon, and neither
// a hook nor a cancellation point belongs on a path that runs in signal handlers.
inline int open_daemon_socket() noexcept {
  return static_cast<int>(retry_on_eintr([] {
    return syscall(SYS_socket, AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }));
}

inline void close_daemon_socket(int fd) noexcept {
  // Not retried: Linux releases the descriptor even when close reports EINTR.
  syscall(SYS_close, fd);
}

inline bool connect_to_daemon(int fd) noexcept {
  sockaddr_un address;
  __builtin_memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  static_assert(sizeof(kDaemonSocketPath) <= sizeof(address.sun_path));
  __builtin_memcpy(address.sun_path, kDaemonSocketPath, sizeof(kDaemonSocketPath));
  const auto* generic = reinterpret_cast<const sockaddr*>(&address);
  return retry_on_eintr([&] { return connect(fd, generic, sizeof(address)); }) == 0;
}

int write_to_stderr(const char* tag, size_t tag_length, const char* msg, size_t msg_length) {
  iovec line[] = {
      piece(tag, tag_length),
      piece(": ", 2),
      piece(msg, msg_length),
      piece("\n", 1),
  };
  return static_cast<int>(
      retry_on_eintr([&] { return writev(STDERR_FILENO, line, sizeof(line) / sizeof(line[0])); }));
}

int send_record(int priority, const char* tag, const char* msg) {
  const size_t tag_length = __builtin_strlen(tag);
  const size_t msg_length = __builtin_strlen(msg);

  const int fd = open_daemon_socket();
  if (fd < 0) return write_to_stderr(tag, tag_length, msg, msg_length);
  if (!connect_to_daemon(fd)) {
    close_daemon_socket(fd);
    return write_to_stderr(tag, tag_length, msg, msg_length);
  }

  const uint8_t log_id = priority == kCrashPriority ? kLogIdCrash : kLogIdMain;
  const uint16_t tid = static_cast<uint16_t>(gettid());
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);  // on failure the record says 0.0
  const uint32_t time[2] = {static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec)};
  const uint8_t priority_byte = static_cast<uint8_t>(priority);

  iovec record[] = {
      piece(&log_id, sizeof(log_id)),
      piece(&tid, sizeof(tid)),
      piece(time, sizeof(time)),
      piece(&priority_byte, sizeof(priority_byte)),
      piece(tag, tag_length + 1),
      piece(msg, msg_length + 1),
  };
  // A full daemon queue fails at once (the socket never blocks) and drops the
  // record: standard error is for a daemon that is absent, not one that is busy.
  const ssize_t sent =
      retry_on_eintr([&] { return writev(fd, record, sizeof(record) / sizeof(record[0])); });
  close_daemon_socket(fd);
  return static_cast<int>(sent);
}

int compose_and_send(int priority, const char* tag, const char* format, va_list args) {
  ErrnoSaver errno_saver;  // also what lets "%m" see the caller's errno
  char line[kLogLineSize];
  BufferOutputStream stream(line, sizeof(line));
  out_vformat(stream, format, args);
  return send_record(priority, tag, line);
}

void report_fatal(const char* prefix, const char* format, va_list args) {
  char report[kLogLineSize];
  BufferOutputStream stream(report, sizeof(report));
  if (prefix != nullptr) {
    stream.Emit(prefix, static_cast<int>(__builtin_strlen(prefix)));
    stream.Emit(": ", 2);
  }
  out_vformat(stream, format, args);

  // Each output is made whatever became of the one before.
  iovec line[] = {piece(report, __builtin_strlen(report)), piece("\n", 1)};
  retry_on_eintr([&] { return writev(STDERR_FILENO, line, sizeof(line) / sizeof(line[0])); });
  send_record(ANDROID_LOG_FATAL, "libc", report);
  if (android_set_abort_message != nullptr) android_set_abort_message(report);
}

}  // namespace

extern "C" int async_safe_write_log(int priority, const char* tag, const char* msg) {
  return send_record(priority, tag, msg);
}

extern "C" int async_safe_format_log_va_list(int priority, const char* tag, const char* format,
                                             va_list args) {
  return compose_and_send(priority, tag, format, args);
}

extern "C" int async_safe_format_log(int priority, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = compose_and_send(priority, tag, format, args);
  va_end(args);
  return result;
}

extern "C" void async_safe_fatal_va_list(const char* prefix, const char* format, va_list args) {
  report_fatal(prefix, format, args);
}

extern "C" void async_safe_fatal_no_abort(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_fatal(nullptr, format, args);
  va_end(args);
}
