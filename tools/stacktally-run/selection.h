// Which processes a report shows: --only, --ignore and --no-children.
#ifndef STACKTALLY_RUN_SELECTION_H
#define STACKTALLY_RUN_SELECTION_H

#include <string>
#include <vector>

#include "report.h"

namespace stacktally_run {

// The file name of the first word of a command line: "make" for
// "/usr/bin/make -j4". Empty for an empty command.
std::string program_name(const std::string& command);

struct Selection {
  std::vector<std::string> only;    // any of them must match, when there are any
  std::vector<std::string> ignore;  // none of them may match
  bool no_children = false;
  pid_t top = 0;  // the program's own process
};

// Takes out of report.processes those the selection leaves out, counting them
// in processes_left_out.
void select_processes(const Selection& selection, Report& report);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_SELECTION_H
