// How a person sees a record: the logcat-style letters and lines. Needs only
// the decoded Record.
#ifndef STACKTALLY_TOOLS_LOGDW_LOGCAT_H
#define STACKTALLY_TOOLS_LOGDW_LOGCAT_H

#include <cstdint>
#include <string>

#include "record.h"

namespace logdw {

// "V", "D", "I", "W", "E", "F" and so on for the Android priorities.
char priority_letter(uint8_t priority);

// One line the way logcat's threadtime format shows a record:
// "MM-DD HH:MM:SS.mmm  PID  TID P tag     : message" (local time).
std::string format_threadtime(const Record& record);

}  // namespace logdw

#endif  // STACKTALLY_TOOLS_LOGDW_LOGCAT_H
