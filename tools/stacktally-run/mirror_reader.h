// Reading the probe's mirror (probe/mirror_layout.h): one region per process
// image, readable at any moment, whatever ended the process.
#ifndef STACKTALLY_RUN_MIRROR_READER_H
#define STACKTALLY_RUN_MIRROR_READER_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "report.h"

namespace stacktally_run {

struct Image {
  std::string name;  // "p<pid>.<n>", which also names its dump directories
  pid_t pid = 0;
  unsigned sequence = 0;
  uid_t uid = 0;
  bool exit_dumped = false;
  unsigned dumps = 0;
  std::string command;
  std::vector<Group> groups;  // in the order the stacks were first made
  int without_stack = 0;      // made inside a signal handler
  int without_room = 0;       // their stacks found no free group
  int being_written = 0;      // seen between a new stack's slot and its text
};

// The newest image of each pid in dir (an exec, or a reused pid, makes a newer
// one), pid ascending. Regions that are not the mirror's are skipped.
std::vector<Image> read_mirror(const std::string& dir);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_MIRROR_READER_H
