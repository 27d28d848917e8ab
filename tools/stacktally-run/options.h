// What the user asked stacktally-run for: the command line, parsed and checked
// before anything runs.
#ifndef STACKTALLY_RUN_OPTIONS_H
#define STACKTALLY_RUN_OPTIONS_H

#include <cstddef>
#include <string>
#include <vector>

namespace stacktally_run {

// The wrapper's own failures; 126/127 are the program's, as with env(1).
inline constexpr int kUsageStatus = 125;
inline constexpr int kCannotRunStatus = 127;

struct Options {
  std::string output;
  int signal = 0;
  long every = 0;  // seconds between live reports; 0: none
  std::string report_file;
  bool json = false;
  size_t top = 10;
  bool show_all = false;  // standard, inherited and held-from-parent descriptors as groups
  bool sandbox = false;
  std::vector<std::string> command;
};

// False after saying why on standard error; --help prints and exits.
bool parse_options(int argc, char** argv, Options& options);

// Parses a signal as a name (TERM, SIGTERM, RTMIN+1) or a number; 0 when it is
// neither.
int parse_signal(const char* text);

void complain(const std::string& text);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_OPTIONS_H
