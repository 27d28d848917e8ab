// What a run leaves beside its record files for --report-dir to name the run
// and its processes later, when the mirrors are gone. The file lies in the
// output directory, which the program's processes can write to: its reader
// takes any bytes.
#ifndef STACKTALLY_RUN_RUN_RECORD_H
#define STACKTALLY_RUN_RUN_RECORD_H

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace stacktally_run {

struct ProcessName {
  pid_t pid;
  std::string command;
  bool running = false;  // left running when the program ended
};

// What the run knew that the record files do not say.
struct RunRecord {
  std::vector<std::string> argv;
  int exit_status = 0;
  int term_signal = 0;
  std::vector<ProcessName> processes;
  // Where the mirrors of the processes left running are kept (by the keeper)
  // while any of them runs; empty when none was left.
  std::string mirrors;
};

// DIR/run, written when the run ends. Lines of "WORD TEXT": "arg" once per
// argument, "exit STATUS SIGNAL", "process PID COMMAND", "running PID" for a
// process left running, "mirrors DIR" where their mirrors are kept; control
// characters in TEXT are spaces. Lines of
// other words are skipped.
std::string format_run_record(const RunRecord& record);
// False when the text names no argument (not a run record).
bool parse_run_record(std::string_view text, RunRecord& record);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_RUN_RECORD_H
