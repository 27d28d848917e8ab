/*
 * Reads datagrams from a Unix socket on a thread of its own, decodes them and hands them to
 * callbacks, to stored lists, or to both. The thread alternates between emptying the socket and
 * sleeping in poll, and a byte written to a pipe wakes it for a sync or a stop. One mutex guards
 * the counters, lists and flags shared with callers, and a condition variable announces progress.
 * A separate function binds a socket suited to this reader.
 */
#include "receiver.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "async_safe/retry.h"

namespace logdw {

using async_safe::retry_on_eintr;

Receiver::Receiver(UniqueFd socket, Options options)
    : socket_(std::move(socket)), options_(std::move(options)), buffer_(256 * 1024) {
  int pipe_fds[2];
  // Both ends are non-blocking: run() can read until the pipe is empty, and sync(), which writes
  // while holding mutex_, cannot stall on a full pipe.
  if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    perror("logdw: pipe2");
    abort();
  }
  wake_read_ = UniqueFd(pipe_fds[0]);
  wake_write_ = UniqueFd(pipe_fds[1]);
  // Started last, because run() uses the pipe and the other members at once.
  thread_ = std::thread([this] { run(); });
}

Receiver::~Receiver() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  const char wake = 0;
  (void)!write(wake_write_.get(), &wake, 1);
  thread_.join();
}

bool Receiver::drain_queue() {
  for (;;) {
    iovec iov{buffer_.data(), buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message = message_header(&iov, control, sizeof(control));
    // With MSG_TRUNC the return value is the datagram's full length, even beyond the buffer:
    // 300000 bytes sent gives size 300000 with only the first 262144 stored, and the datagram is
    // reported as malformed.
    const ssize_t size = retry_on_eintr(
        [&] { return recvmsg(socket_.get(), &message, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC); });
    if (size < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    // These values stay, pid 0 and uid -1, when no credentials came with the datagram.
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
        ucred credentials;
        memcpy(&credentials, CMSG_DATA(header), sizeof(credentials));
        pid = credentials.pid;
        uid = credentials.uid;
      }
    }
    std::optional<Record> record;
    Malformed bad;
    if (static_cast<size_t>(size) > buffer_.size() || (message.msg_flags & MSG_TRUNC) != 0) {
      bad.bytes.assign(buffer_.data(), buffer_.size());
      bad.reason = "longer than " + std::to_string(buffer_.size()) + " bytes (" +
                   std::to_string(size) + ")";
    } else {
      record = decode(buffer_.data(), static_cast<size_t>(size), &bad.reason);
      if (record) {
        record->pid = pid;
        record->uid = uid;
      } else {
        bad.bytes.assign(buffer_.data(), static_cast<size_t>(size));
      }
    }
    if (record) {
      if (options_.on_record) options_.on_record(*record);
    } else if (options_.on_malformed) {
      options_.on_malformed(bad);
    }
    // Taken only after the callbacks, which therefore run unlocked and have finished before the
    // datagram is counted. A callback must not call sync(), since it would wait for its own
    // thread.
    std::lock_guard lock(mutex_);
    ++datagrams_;
    if (options_.keep) {
      if (record) {
        records_.push_back(std::move(*record));
      } else {
        malformed_.push_back(std::move(bad));
      }
    }
    changed_.notify_all();
  }
}

void Receiver::run() {
  for (;;) {
    uint64_t sync_target;
    bool stop;
    {
      // Both values are read before draining, so a stop still gets one full drain after it is
      // seen.
      std::lock_guard lock(mutex_);
      sync_target = sync_requested_;
      stop = stopping_;
    }
    const bool healthy = drain_queue();
    {
      std::lock_guard lock(mutex_);
      // Stores the target read before the drain, not the newest request: if request 4 arrives
      // while 3 is being served, this records 3 and the next pass serves 4.
      sync_done_ = sync_target;
      if (!healthy) failed_ = true;
      changed_.notify_all();
      if (stop) return;
    }
    // A socket that failed for good is left alone; only a sync or the stop
    // can wake the thread then.
    pollfd fds[2] = {{wake_read_.get(), POLLIN, 0}, {socket_.get(), POLLIN, 0}};
    // The wake pipe is first in the array, so a count of 1 leaves the socket out.
    poll(fds, healthy ? 2 : 1, -1);
    char sink[64];
    // Emptying the pipe loses no request, as the counter or flag is set before its byte is written
    // and the next pass reads it.
    while (read(wake_read_.get(), sink, sizeof(sink)) > 0) {
    }
  }
}

void Receiver::sync() {
  std::unique_lock lock(mutex_);
  const uint64_t target = ++sync_requested_;
  const char wake = 0;
  (void)!write(wake_write_.get(), &wake, 1);
  // Waiting releases mutex_ so that run() can advance; >= lets one pass satisfy several callers.
  changed_.wait(lock, [&] { return sync_done_ >= target; });
}

bool Receiver::wait_for(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return datagrams_ >= count; });
}

std::vector<Record> Receiver::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<Malformed> Receiver::malformed() const {
  std::lock_guard lock(mutex_);
  return malformed_;
}

size_t Receiver::datagrams() const {
  std::lock_guard lock(mutex_);
  return datagrams_;
}

UniqueFd bind_receiving_socket(const char* path, int receive_buffer, std::string* error,
                               mode_t mode) {
  auto fail = [&](const std::string& what) {
    // Saved first, because building the message could change errno.
    const int saved = errno;
    *error = what + ": " + strerror(saved);
    return UniqueFd();
  };
  sockaddr_un address{};
  // The >= keeps room for the terminating NUL, which the strcpy below relies on.
  if (strlen(path) >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return fail(std::string("cannot bind ") + path);
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket");
  const int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  // The forced option may exceed the system's limit but needs privilege; the plain one is capped
  // at that limit.
  if (receive_buffer > 0 &&
      setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof(int)) != 0) {
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(int));
  }
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, path);
  // The name exists from bind on with the umask's mode: made 0600 first, so
  // that no other uid can connect in the moment before the chmod.
  const mode_t old_mask = umask(0177);
  // Fails if the path already exists, so a caller must remove an old socket file first.
  const int bound = bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // The umask belongs to the whole process, so it is restored before the result is checked, on
  // success and failure alike.
  umask(old_mask);
  if (bound != 0) return fail(std::string("cannot bind ") + path);
  if (mode != 0600) chmod(path, mode);
  return fd;
}

}  // namespace logdw
