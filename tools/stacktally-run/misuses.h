// The misused descriptors of a process: numbers closed twice, used after their
// close, used without ever being made, or negative. The probe writes each as a
// group line and up to three stacks (see report.h):
//   "== group misuse 0 KIND FD CALL COUNT"   the misusing call's frames follow
//   "== group misuse-closed-by 0"            the close that ended the number
//   "== group misuse-made-by 0"              the call that made it
// the last two only where the probe saw them, right after their misuse.
#ifndef STACKTALLY_RUN_MISUSES_H
#define STACKTALLY_RUN_MISUSES_H

#include <string>

#include "report.h"

namespace stacktally_run {

// Moves the misuse groups out of process.groups into process.misuses.
void take_misuses(Process& process);

// The "misused descriptors" part of a process's section; empty without any.
std::string misuses_text(const Process& process);

// ',"misuses":[...]' for the process object.
std::string misuses_json(const Process& process);

// A frame as the JSON report writes it (report_json.cpp).
std::string frame_json(const Frame& frame);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_MISUSES_H
