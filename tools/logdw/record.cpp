/*
 * Checks one datagram from front to back and copies it into a Record only once its whole layout
 * holds. The Record owns its strings, so the caller may reuse the input buffer; the sender's pid
 * is left at 0 for the caller to fill in.
 */
#include "record.h"

#include <cstring>

namespace logdw {

namespace {

uint32_t load_le32(const unsigned char* p) {
  // Assembled bytewise, so neither alignment nor host byte order matters: 01 02 00 00 gives 513.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

std::optional<Record> decode(const void* data, size_t size, std::string* reason) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  auto fail = [&](const char* why) -> std::optional<Record> {
    if (reason != nullptr) *reason = why;
    return std::nullopt;
  };
  // The minimum is 14 bytes, which is a record with an empty tag and an empty message.
  if (size < kHeaderSize + 1 + 2) return fail("shorter than a header, a priority and two NULs");
  Record record;
  record.size = size;
  record.log_id = bytes[0];
  record.tid = static_cast<uint16_t>(bytes[1] | bytes[2] << 8);
  record.seconds = load_le32(bytes + 3);
  record.nanoseconds = load_le32(bytes + 7);
  record.priority = bytes[11];
  if (record.nanoseconds > 999'999'999) return fail("nanoseconds of a second or more");
  const auto* tag = bytes + 12;
  const auto* end = bytes + size;
  const auto* tag_end = static_cast<const unsigned char*>(memchr(tag, 0, end - tag));
  if (tag_end == nullptr) return fail("the tag has no NUL");
  const auto* message = tag_end + 1;
  if (message == end) return fail("no message after the tag");
  const auto* message_end = static_cast<const unsigned char*>(memchr(message, 0, end - message));
  if (message_end == nullptr) return fail("the message has no NUL");
  // For tag "hi" and message "ok" the size is 12 + 3 + 3 = 18, and the message's NUL must be at
  // offset 17.
  if (message_end != end - 1) return fail("bytes after the message's NUL");
  record.bytes.assign(static_cast<const char*>(data), size);
  record.tag.assign(reinterpret_cast<const char*>(tag), tag_end - tag);
  record.message.assign(reinterpret_cast<const char*>(message), message_end - message);
  return record;
}

}  // namespace logdw
