// stacktally-run -p PID: the leak report of processes that are already
// running, made from the kernel's reports of their descriptor calls while the
// tool is attached (see attach_events.h), with nothing injected into them.
#ifndef STACKTALLY_RUN_ATTACH_H
#define STACKTALLY_RUN_ATTACH_H

#include "options.h"

namespace stacktally_run {

// Attaches to options.attach until options.duration runs out, a SIGINT,
// SIGTERM or SIGHUP arrives, or every attached process has ended; then
// detaches and reports. The status: 0, options.error_exitcode when a
// process holds a descriptor that it made while attached, or kUsageStatus
// when the attach failed (after saying why).
int run_attach(const Options& options);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_ATTACH_H
