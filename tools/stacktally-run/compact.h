// The compact final report: a section only for a process with something to
// say, and one line that counts the rest, so that a build of hundreds of
// processes that leaked nothing fits on a screen.
#ifndef STACKTALLY_RUN_COMPACT_H
#define STACKTALLY_RUN_COMPACT_H

#include <string>

#include "report.h"

namespace stacktally_run {

// A process says nothing worth a section when it left nothing open that the
// report counts, ended (a still running one is news), and its account is
// whole and plain: nothing past the tracked range, a table read whole.
bool has_something_to_say(const Process& process);

// "40 other processes closed every descriptor they made", with what
// suppressions took from them; shown: the sections listed beside them.
std::string quiet_processes_line(int quiet, int shown, int suppressed_descriptors);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_COMPACT_H
