// The record layout of the log daemon's socket, and the decoder that turns one
// datagram into a Record. Needed by anything that reads the socket; nothing
// here touches a socket, a process or a namespace.
#ifndef STACKTALLY_TOOLS_LOGDW_RECORD_H
#define STACKTALLY_TOOLS_LOGDW_RECORD_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace logdw {

inline constexpr char kSocketPath[] = "/dev/socket/logdw";
inline constexpr size_t kHeaderSize = 11;  // log id, tid, seconds, nanoseconds, priority

// One record as the daemon would see it.
struct Record {
  uint8_t log_id = 0;
  uint16_t tid = 0;
  uint32_t seconds = 0;
  uint32_t nanoseconds = 0;
  uint8_t priority = 0;
  std::string tag;
  std::string message;
  size_t size = 0;  // bytes of the datagram
  std::string bytes;  // the datagram itself, for checks of the exact layout
  // From the kernel (SO_PASSCRED), not from the datagram: the sending process
  // as the receiver's namespace sees it. 0 when the kernel gave none.
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);  // likewise; -1 when the kernel gave none
};

// A datagram that is not a record, kept whole so a test can show it.
struct Malformed {
  std::string bytes;
  std::string reason;
};

// Decodes one datagram: the 11-byte header, then the tag and the message, each
// NUL-terminated, the message's NUL being the datagram's last byte. Returns
// std::nullopt and says why in *reason otherwise (too short, a missing NUL, a
// NUL inside the message, nanoseconds of a second or more).
std::optional<Record> decode(const void* data, size_t size, std::string* reason);

}  // namespace logdw

#endif  // STACKTALLY_TOOLS_LOGDW_RECORD_H
