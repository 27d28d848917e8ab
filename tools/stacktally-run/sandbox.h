// Starting the probed program, and receiving the library's log records.
//
// The program runs in a private user and mount namespace, where /dev is a fresh
// tmpfs holding the host's ordinary device nodes (bound in), the host's /dev/pts,
// /dev/shm and /dev/log, and /dev/socket/logdw: a datagram socket that
// stacktally-run itself reads. The network and the process ids stay the host's, so
// the program behaves as it would outside, except that set-uid programs lose their
// privileges. Where a namespace cannot be made the program runs as it is, and the
// records go to its standard error.
#ifndef STACKTALLY_RUN_SANDBOX_H
#define STACKTALLY_RUN_SANDBOX_H

#include <signal.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stacktally_run {

struct Spawned {
  pid_t pid = -1;
  int log_socket = -1;        // the bound /dev/socket/logdw, or -1
  std::string no_sandbox;     // why there is no namespace, when there is none
  int exec_errno = 0;         // nonzero when the program could not be started
};

// Starts path with argv and envp. With sandbox false, or when the namespaces cannot
// be made, the program runs without them. The child gets child_mask as its signal
// mask. Must be called before any other thread is started.
Spawned spawn_program(const std::string& path, const std::vector<std::string>& argv,
                      const std::vector<std::string>& envp, bool sandbox,
                      const sigset_t& child_mask);

// Reads log records from the socket on a thread of its own, writes one line per
// record to the log file, and keeps per process what the report needs.
class Receiver {
 public:
  Receiver(int socket_fd, FILE* log);
  ~Receiver();

  // The number of dump summaries received from pid so far.
  int summaries(pid_t pid);
  // Waits until pid has sent more than `seen` summaries; false on timeout.
  bool wait_for_summary(pid_t pid, int seen, int timeout_ms);
  // What ran as pid when its first record came in; empty when unknown.
  std::string command(pid_t pid);
  // Drains what is queued (until the socket has been quiet a moment) and stops.
  void finish();
  uint64_t records() const { return records_; }

 private:
  void run();
  void handle(const char* data, size_t size, pid_t pid);

  int socket_fd_;
  FILE* log_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<pid_t, int> summaries_;
  std::map<pid_t, std::string> commands_;
  bool stop_ = false;
  uint64_t records_ = 0;
};

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_SANDBOX_H
