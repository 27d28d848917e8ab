#include "keeper.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "log_receiver.h"
#include "mirror_reader.h"
#include "receiver.h"

namespace stacktally_run {
namespace {

bool any_running(const std::string& mirror_dir) {
  for (const Image& image : read_mirror(mirror_dir))
    if (!image.exit_dumped && (kill(image.pid, 0) == 0 || errno == EPERM)) return true;
  return false;
}

void remove_all(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d))
      if (entry->d_name[0] != '.') unlink((dir + "/" + entry->d_name).c_str());
    closedir(d);
  }
  rmdir(dir.c_str());
}

[[noreturn]] void keep(const std::string& socket_path, const std::string& log_path,
                       const std::string& mirror_dir, int ready) {
  // Nothing of the caller's: no terminal, no pipe it waits on, no signal
  // that the wrapper blocked.
  setsid();
  // Told apart from the wrapper in ps and top: its command line is the same.
  prctl(PR_SET_NAME, "stacktally-keep", 0, 0, 0);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  dup2(ready, 3);
  syscall(SYS_close_range, 4u, ~0u, 0u);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  const std::string fresh = socket_path + ".keeper";
  std::string error;
  unlink(fresh.c_str());
  logdw::UniqueFd socket = logdw::bind_receiving_socket(fresh.c_str(), 8 << 20, &error);
  if (!socket || rename(fresh.c_str(), socket_path.c_str()) != 0) _exit(1);
  FILE* log = fopen(log_path.c_str(), "ae");
  {
    Receiver receiver(std::move(socket), log);
    (void)!write(3, "k", 1);
    close(3);
    while (any_running(mirror_dir)) poll(nullptr, 0, 200);
    receiver.finish();
  }
  if (log != nullptr) fclose(log);
  remove_all(mirror_dir);
  _exit(0);
}

}  // namespace

bool start_keeper(const std::string& socket_path, const std::string& log_path,
                  const std::string& mirror_dir) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return false;
  const pid_t keeper = fork();
  if (keeper == 0) {
    close(ready[0]);
    keep(socket_path, log_path, mirror_dir, ready[1]);
  }
  close(ready[1]);
  if (keeper < 0) {
    close(ready[0]);
    return false;
  }
  pollfd wait_for{ready[0], POLLIN, 0};
  char byte = 0;
  const bool up = poll(&wait_for, 1, 5000) == 1 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  return up;
}

}  // namespace stacktally_run
