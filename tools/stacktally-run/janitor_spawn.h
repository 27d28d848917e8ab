// Starting the janitor (see janitor.h) without copying the wrapper. A fork
// copied the whole wrapper, libraries, heap and page tables, twice over, and
// left every page of it shared with a process that lives as long as the run,
// so that each page the wrapper wrote afterwards was copied again on its first
// write. The janitor is a small static program of its own instead, started
// with posix_spawn (the wrapper's memory is borrowed until the exec, never
// copied), which forks itself away from the wrapper, a process of a few pages.
#ifndef STACKTALLY_RUN_JANITOR_SPAWN_H
#define STACKTALLY_RUN_JANITOR_SPAWN_H

#include <sys/types.h>

#include <string>

namespace stacktally_run {

// The janitor's program: beside an installed wrapper, or in the build tree;
// empty when neither is there.
std::string janitor_program();

// Starts the program with the pipe's read end and the directories' descriptors
// (-1: none) as its only descriptors but the standard ones. The pid of the
// process to wait for, which has ended once the janitor runs on its own; -1
// with errno set when it could not start (the caller then forks one).
pid_t spawn_janitor(const std::string& program, int pipe, const std::string& mirror, int mirror_fd,
                    const std::string& output, int output_fd);

// Where the program finds each descriptor it is given.
inline constexpr int kJanitorPipeFd = 3;
inline constexpr int kJanitorMirrorFd = 4;
inline constexpr int kJanitorOutputFd = 5;

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_JANITOR_SPAWN_H
