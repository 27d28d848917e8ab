// What a run leaves in /dev/shm and /tmp (the mirror directory with its
// regions and the log socket, and an output directory the tool made itself)
// must go whatever ends the wrapper, SIGKILL included. A small process of the
// tool's own, outside the program's tree and its process group, holds one end
// of a pipe whose other end only the wrapper has: when the wrapper ends without
// saying it is done, the janitor removes those directories, through the
// descriptors it opened when they were new (so a name someone swapped in since
// is not what it removes). A program that outlives the wrapper then finds the
// directories gone, and its probe makes nothing anew.
#ifndef STACKTALLY_RUN_JANITOR_H
#define STACKTALLY_RUN_JANITOR_H

#include <sys/types.h>

#include <string>

namespace stacktally_run {

// Removes the directory at path and what it holds, one level of
// subdirectories deep, without following a link: another user may have
// planted links or directories in it.
void remove_run_directory(const std::string& path);

// The janitor itself, in its own process: waits for the wrapper's word on the
// pipe's read end, and removes the directories open at mirror_fd and output_fd
// (-1: none) when the pipe ends without it.
[[noreturn]] void run_janitor(int pipe, const char* mirror, int mirror_fd, const char* output, int output_fd);

class Janitor {
 public:
  // Call while the wrapper has no thread but its own, before it becomes the
  // tree's subreaper. output_made is empty when the user named the output
  // directory (then it is never removed). False with errno set when no
  // janitor could be started.
  bool start(const std::string& mirror_dir, const std::string& output_made);
  // Waits for the process that started the janitor, which ends as soon as the
  // janitor runs apart from it; meanwhile the wrapper goes on with its own
  // start. Call before the wrapper becomes the subreaper: the janitor would
  // be its child again. Where the program could not run after all, forks the
  // janitor instead (the child runs nothing that another thread can hold).
  void settle();
  // The wrapper removed the mirror itself and named the output in its report:
  // the janitor leaves both.
  void release();

 private:
  void close_kept();

  int pipe_ = -1;
  pid_t middle_ = -1;
  bool spawned_ = false;
  // Until the spawned program is known to run: what a fork would need instead.
  int read_end_ = -1, mirror_fd_ = -1, output_fd_ = -1;
  std::string mirror_, output_;
};

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_JANITOR_H
