// The library's log records, sent to stacktally-run's receiver instead of a
// log daemon that is not there. The library calls connect() through the C
// library for every record, on a datagram socket of its own, to
// /dev/socket/logdw; when stacktally-run names its receiver in
// STACKTALLY_PROBE_LOG_SOCKET, that connect goes to the receiver. Only the
// library's: a connect called from anywhere else (the program's own, to the
// same path) goes on untouched, as it would bare.
//
// The redirected socket is made blocking: the library's sockets never block, so
// that a busy daemon drops records rather than stall the process; the receiver
// drains at once and never stops, so a burst then waits a moment instead of
// being lost to the queue's short length.
//
// Not a line of the wrappers' table: this call changes its arguments.
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include "library_text.h"
#include "runtime.h"

namespace probe {
namespace {

constexpr char kDaemonPath[] = "/dev/socket/logdw";

sockaddr_un g_receiver;
std::atomic<socklen_t> g_receiver_length{0};
std::atomic<bool> g_read{false};

bool names_the_daemon(const sockaddr* address, socklen_t length) {
  if (address == nullptr || length < offsetof(sockaddr_un, sun_path) + sizeof(kDaemonPath) ||
      address->sa_family != AF_UNIX)
    return false;
  const auto* unix_address = reinterpret_cast<const sockaddr_un*>(address);
  return memcmp(unix_address->sun_path, kDaemonPath, sizeof(kDaemonPath)) == 0;
}

// Read at the first connect: the library logs from its own start-up, before
// any constructor of the probe has run. getenv only walks the environment.
socklen_t receiver_length() {
  if (!g_read.load(std::memory_order_acquire)) {
    const char* path = getenv("STACKTALLY_PROBE_LOG_SOCKET");
    if (path != nullptr && *path != '\0' && strlen(path) < sizeof(g_receiver.sun_path)) {
      g_receiver.sun_family = AF_UNIX;
      strcpy(g_receiver.sun_path, path);
      g_receiver_length.store(static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strlen(path) + 1),
                              std::memory_order_release);
    }
    g_read.store(true, std::memory_order_release);
  }
  return g_receiver_length.load(std::memory_order_acquire);
}

}  // namespace
}  // namespace probe

#pragma GCC diagnostic ignored "-Wignored-attributes"

PROBE_EXPORT int connect(int fd, const sockaddr* address, socklen_t length)
    noexcept(probe::Nothrow<decltype(&::connect)>::value) {
  static probe::Real<decltype(&::connect)> real{"connect"};
  // The library's own: called from its code, or (a sanitizer's runtime
  // between, whose interceptor is then the caller) on the socket its log
  // writer has just made on this thread.
  const bool on_log_socket = probe::t_state.log_socket == fd + 1;
  probe::t_state.log_socket = 0;
  const bool library = probe::names_the_daemon(address, length) &&
                       (on_log_socket || probe::in_library_text(__builtin_return_address(0)));
  if (library && probe::receiver_length() != 0) {
    address = reinterpret_cast<const sockaddr*>(&probe::g_receiver);
    length = probe::receiver_length();
    const long flags = syscall(SYS_fcntl, fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) syscall(SYS_fcntl, fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  const auto next = real.get();
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int result = next(fd, address, length);
  // The library's standard-error fallback follows on this thread.
  if (result != 0 && library) probe::t_state.log_failed = true;
  return result;
}
