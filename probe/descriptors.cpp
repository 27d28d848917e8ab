// What the wrappers tell the tracker. A made descriptor is recorded on its way
// out of the call; a closing one is forgotten before the call, so that the
// number cannot be handed to another thread and recorded there before the old
// record is gone.
#include <string.h>
#include <sys/socket.h>

#include <stacktally/stacktally.h>

#include "account.h"
#include "runtime.h"

namespace probe {

namespace {

// The highest number ever recorded: no number above it can hold a record.
std::atomic<int> g_high_fd{-1};

}  // namespace

void on_opened(int fd) {
  if (fd < 0) return;
  account::note_made(fd, t_state.caller, t_state.inside != 0);
  Work work;
  if (!work.active()) return;
  int high = g_high_fd.load(std::memory_order_relaxed);
  while (fd > high && !g_high_fd.compare_exchange_weak(high, fd, std::memory_order_relaxed)) {
  }
  add_backtrace(fd);
}

void on_closing(int fd) {
  if (fd < 0) return;
  account::note_closed(fd);
  Work work;
  if (!work.active()) return;
  remove_backtrace(fd);
}

void on_closing_range(unsigned first, unsigned last) {
  account::note_closed_range(first, last);
  // Only numbers that were ever recorded can hold a record; walking further would
  // map the tracker's overflow block for nothing.
  int high = g_high_fd.load(std::memory_order_relaxed);
  if (high < 0 || first > static_cast<unsigned>(high)) return;
  if (last > static_cast<unsigned>(high)) last = static_cast<unsigned>(high);
  Work work;
  if (!work.active()) return;
  for (unsigned fd = first; fd <= last; ++fd) remove_backtrace(static_cast<int>(fd));
}

void on_received(const msghdr* message) {
  if (message == nullptr || message->msg_control == nullptr) return;
  const char* const end = static_cast<const char*>(message->msg_control) + message->msg_controllen;
  for (const cmsghdr* header = CMSG_FIRSTHDR(message); header != nullptr;
       header = CMSG_NXTHDR(const_cast<msghdr*>(message), const_cast<cmsghdr*>(header))) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
        header->cmsg_len < CMSG_LEN(0))
      continue;
    const char* data = reinterpret_cast<const char*>(CMSG_DATA(header));
    size_t bytes = header->cmsg_len - CMSG_LEN(0);
    if (data > end) break;
    if (bytes > static_cast<size_t>(end - data)) bytes = static_cast<size_t>(end - data);
    for (size_t at = 0; at + sizeof(int) <= bytes; at += sizeof(int)) {
      int fd;
      memcpy(&fd, data + at, sizeof(fd));
      on_opened(fd);
    }
  }
}

void on_exec(const char* program) {
  if (t_state.inside != 0 || !g_armed.load(std::memory_order_acquire)) return;
  const int saved_errno = errno;
  account::before_exec(program, g_settings.have_dir ? g_settings.dir : nullptr);
  errno = saved_errno;
}

}  // namespace probe
