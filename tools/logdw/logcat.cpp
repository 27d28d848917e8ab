/*
 * Turns a decoded record into logcat's threadtime text, in local time with milliseconds, looking
 * up the priority letter in a table.
 */
#include "logcat.h"

#include <time.h>

#include <cstdio>

namespace logdw {

char priority_letter(uint8_t priority) {
  static constexpr char kLetters[] = "??VDIWEFS";
  return priority < sizeof(kLetters) - 1 ? kLetters[priority] : '?';
}

std::string format_threadtime(const Record& record) {
  const time_t seconds = static_cast<time_t>(record.seconds);
  tm local{};
  localtime_r(&seconds, &local);
  char prefix[128];
  snprintf(prefix, sizeof(prefix), "%02d-%02d %02d:%02d:%02d.%03u %5d %5u %c %-8s: ",
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
           record.nanoseconds / 1'000'000, static_cast<int>(record.pid), unsigned{record.tid},
           priority_letter(record.priority), record.tag.c_str());
  // Like logcat, every line of a multi-line message gets the prefix again.
  std::string out;
  size_t start = 0;
  // The body runs at least once, so an empty message still prints its prefix; a trailing newline
  // adds no extra line.
  do {
    const size_t end = record.message.find('\n', start);
    out += prefix;
    out.append(record.message, start, end == std::string::npos ? std::string::npos : end - start);
    out += '\n';
    start = end == std::string::npos ? end : end + 1;
  } while (start != std::string::npos && start < record.message.size());
  return out;
}

}  // namespace logdw
