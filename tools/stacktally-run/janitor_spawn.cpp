/*
 * Finds the janitor's program and starts it with posix_spawn, its descriptors at fixed numbers.
 * Each descriptor is first copied above those numbers, then file actions move the copies into
 * place in the child and close what lies beyond. The first failure stays in one error value that
 * skips the later steps, so the cleanup runs on every path.
 */
#include "janitor_spawn.h"

#include "installed.h"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace stacktally_run {
namespace {

bool runnable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

// A copy of fd above the numbers the program is given, so that placing one
// never closes another that is still to be placed.
int above_targets(int fd) { return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, kJanitorOutputFd + 1); }

}  // namespace

std::string janitor_program() {
  const std::string installed = beside_this_binary(std::string(STACKTALLY_RUN_BIN_TO_LIBEXEC) + "/stacktally-janitor");
  if (runnable(installed)) return installed;
  if (runnable(STACKTALLY_RUN_BUILD_JANITOR)) return STACKTALLY_RUN_BUILD_JANITOR;
  return {};
}

pid_t spawn_janitor(const std::string& program, int pipe, const std::string& mirror, int mirror_fd,
                    const std::string& output, int output_fd) {
  const int wanted[3] = {pipe, mirror_fd, output_fd};
  const int targets[3] = {kJanitorPipeFd, kJanitorMirrorFd, kJanitorOutputFd};
  int given[3] = {-1, -1, -1};
  int error = 0;
  for (int i = 0; i < 3 && error == 0; ++i) {
    // With the pipe at 4 and the mirror at 3, a direct dup2 of 4 onto 3 would lose the mirror; the
    // copies start at 6.
    given[i] = above_targets(wanted[i]);
    if (wanted[i] >= 0 && given[i] < 0) error = errno;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies are close-on-exec, but dup2 clears that flag on the target, which therefore
  // survives the exec.
  for (int i = 0; i < 3 && error == 0; ++i)
    if (given[i] >= 0) error = posix_spawn_file_actions_adddup2(&actions, given[i], targets[i]);
  // Nothing else of the wrapper's: its caller's pipes and terminals among them.
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, kJanitorOutputFd + 1);
  const std::string pipe_arg = std::to_string(kJanitorPipeFd);
  const std::string mirror_arg = std::to_string(given[1] >= 0 ? kJanitorMirrorFd : -1);
  const std::string output_arg = std::to_string(given[2] >= 0 ? kJanitorOutputFd : -1);
  // An empty path still takes its place: the program insists on argc 6.
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(pipe_arg.c_str()),
                             const_cast<char*>(mirror_arg.c_str()), const_cast<char*>(mirror.c_str()),
                             const_cast<char*>(output_arg.c_str()), const_cast<char*>(output.c_str()),
                             nullptr};
  char* no_env[] = {nullptr};
  pid_t pid = -1;
  if (error == 0) error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), no_env);
  posix_spawn_file_actions_destroy(&actions);
  for (int fd : given)
    if (fd >= 0) close(fd);
  // Set after the cleanup, whose close calls could overwrite errno; posix_spawn returns its error
  // instead.
  if (error != 0) {
    errno = error;
    return -1;
  }
  return pid;
}

}  // namespace stacktally_run
