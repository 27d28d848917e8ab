// The program's process tree, as the wrapper sees it once it is the tree's
// subreaper: a process whose parent ends is handed to the wrapper instead of to
// init, so a daemon that forks into the background is still ours to wait for.
#ifndef STACKTALLY_RUN_TREE_H
#define STACKTALLY_RUN_TREE_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace stacktally_run {

// False (errno set) where the kernel has no subreapers.
bool become_subreaper();

struct Ended {
  pid_t pid;
  int status;  // as waitpid gives it
  uid_t uid = static_cast<uid_t>(-1);  // its real uid when it ended, as the kernel says
};

// Reaps every child that has ended, without blocking. *none_left turns true
// when the wrapper has no child at all any more.
std::vector<Ended> reap_ended(bool* none_left);

struct Descendant {
  pid_t pid;
  std::string command;  // its command line, one line
};

// The live descendants of this process, read from /proc, pid ascending.
std::vector<Descendant> live_descendants();

// The command line of pid, arguments joined by spaces; empty once it is gone.
std::string command_line(pid_t pid);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_TREE_H
