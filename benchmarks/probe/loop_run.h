// One run of a measured loop program as its own process: prefix (an emulator,
// valgrind) before it, the probe preloaded when asked, its standard error
// dropped. The loop prints its own time in nanoseconds, so that process
// start-up stays out of the figure.
#ifndef STACKTALLY_BENCHMARKS_PROBE_LOOP_RUN_H
#define STACKTALLY_BENCHMARKS_PROBE_LOOP_RUN_H

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// The loop's time in nanoseconds, or -1 when it did not run to its end.
inline double run_loop(const std::string& loop, const std::vector<std::string>& prefix, long calls,
                       bool probe) {
  int out[2];
  if (pipe(out) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(out[0]);
    if (probe) setenv("LD_PRELOAD", PROBE_PATH, 1);
    std::vector<std::string> args = prefix;
    args.push_back(loop);
    args.push_back(std::to_string(calls));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  char buffer[64] = {};
  ssize_t n = read(out[0], buffer, sizeof(buffer) - 1);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return atof(buffer);
}

#endif  // STACKTALLY_BENCHMARKS_PROBE_LOOP_RUN_H
