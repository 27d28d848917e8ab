// The stand-in log daemon, in four parts that change for different reasons.
// Include the one a caller needs:
//
//   record.h    the record layout and the decoder (Record, Malformed, decode)
//   receiver.h  the thread that drains a daemon socket (Receiver), with
//               unique_fd.h for the descriptor it owns
//   logcat.h    how a person sees a record (priority_letter, format_threadtime)
//   sandbox.h   the namespace sandbox whose /dev/socket/logdw is ours
//               (Sandbox, and MemoryFile and Shared for its child's results)
//   program.h   the PATH lookup and exec of someone's program
//
// This header brings them all, for tests that use several.
#ifndef STACKTALLY_TOOLS_LOGDW_H
#define STACKTALLY_TOOLS_LOGDW_H

#include "logcat.h"
#include "program.h"
#include "receiver.h"
#include "record.h"
#include "sandbox.h"
#include "unique_fd.h"

#endif  // STACKTALLY_TOOLS_LOGDW_H
