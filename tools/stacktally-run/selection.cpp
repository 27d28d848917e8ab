/*
 * Narrows a report to the wanted processes: each is judged by its pid and by the program name
 * taken from its command, and those kept replace the report's list in their old order.
 */
#include "selection.h"

#include "suppressions.h"

namespace stacktally_run {

std::string program_name(const std::string& command) {
  const std::string first = command.substr(0, command.find(' '));
  const size_t slash = first.rfind('/');
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

void select_processes(const Selection& selection, Report& report) {
  std::vector<Process> kept;
  for (Process& process : report.processes) {
    const std::string name = program_name(process.command);
    bool wanted = !selection.no_children || process.pid == selection.top;
    if (wanted && !selection.only.empty()) {
      wanted = false;
      for (const std::string& glob : selection.only) wanted = wanted || glob_match(glob, name);
    }
    // Ignore globs come last, so they also drop a process that an only glob picked.
    for (const std::string& glob : selection.ignore) wanted = wanted && !glob_match(glob, name);
    if (wanted) {
      kept.push_back(std::move(process));
    } else {
      ++report.processes_left_out;
    }
  }
  report.processes = std::move(kept);
}

}  // namespace stacktally_run
