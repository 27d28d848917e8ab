// What the user asked stacktally-run for: the command line, parsed and checked
// before anything runs.
#ifndef STACKTALLY_RUN_OPTIONS_H
#define STACKTALLY_RUN_OPTIONS_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace stacktally_run {

// The wrapper's own failures are 125; 126 and 127 say why the program did not
// run, as env(1) and the shells have them.
inline constexpr int kUsageStatus = 125;
inline constexpr int kCannotExecuteStatus = 126;  // found, but the kernel refused it
inline constexpr int kNotFoundStatus = 127;

// 127 for a program that is not there (ENOENT, ENOTDIR), 126 for any other
// reason the kernel gives for not running it.
int status_for_exec_error(int error);

struct Options {
  std::string output;
  int signal = 0;
  long every = 0;  // seconds between live reports; 0: none
  bool key = false;  // a live report on Enter at the terminal (see key_reader.h)
  std::string report_file;
  bool json = false;
  size_t top = 10;
  bool show_all = false;  // standard, inherited and held-from-parent descriptors as groups
  bool sandbox = false;
  int error_exitcode = 0;  // the status when a process leaked; 0: the program's own
  std::vector<std::string> suppressions;  // files, in the order given
  bool gen_suppressions = false;
  std::vector<std::string> only, ignore;  // globs over a process's program name
  bool no_children = false;
  bool no_follow_env = false;  // leave the environment of every exec as the program made it
  bool full_log = false;       // each dump logs every recorded stack, not only its summary
  bool wait_children = false;  // stay until every descendant has ended
  bool default_suppressions = true;
  std::string report_dir;  // render this directory's records instead of running
  long baseline_after = 0;  // seconds; 0: none
  std::string folded;       // the folded-stacks file; empty: none
  bool script_frames = true;  // node's JavaScript frames, through NODE_OPTIONS
  bool quarantine = false;    // the probe keeps closed numbers taken (probe/quarantine.h)
  std::vector<std::string> command;
  // -p: the running processes to attach to instead of running a command.
  std::vector<pid_t> attach;
  double duration = 0;  // seconds attached; 0: until a signal ends it
  // How much of a thread's stack the kernel copies at each event: enough for
  // 64 frames of the programs measured (see attach_events.h).
  size_t stack_bytes = 16384;
  // --attach-with: where the events come from (BPF, perf tracepoints, or the
  // first of them the machine allows).
  enum class AttachWith { kAuto, kBpf, kPerf } attach_with = AttachWith::kAuto;
};

// False after saying why on standard error, then how to get help; --help and
// --version print to standard output and exit 0.
bool parse_options(int argc, char** argv, Options& options);

// Parses a signal as a name (TERM, SIGTERM, RTMIN+1) or a number; 0 when it is
// neither.
int parse_signal(const char* text);

void complain(const std::string& text);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_OPTIONS_H
