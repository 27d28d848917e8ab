// A service for the attach tests: it opens and closes files, sockets and pipes
// all the time on paths that tidy up, and leaks only when told.
//   SIGUSR1: leak 5 files, 100 ms apart, through open_config, then say which
//   SIGUSR2: a new thread leaks one file, a forked child leaks two and waits
//   SIGTERM: exit
// Each line it prints is whole: "ready", "leaked 7 8 9 10 11", "child PID leaked
// A B", "thread leaked C", "loops N" at exit.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

std::atomic<int> leak_request{0}, tree_request{0}, stop{0};

// A call whose result is used after it returns stays a call: a tail call
// would leave no frame of its caller on the stack.
int kept(int fd) {
  asm volatile("" : "+r"(fd));
  return fd;
}

}  // namespace

// External names, so that the report's names are the ones the tests look for.
namespace server {

__attribute__((noinline)) int open_config() { return kept(open("/etc/hostname", O_RDONLY)); }

__attribute__((noinline)) std::string leak_some(int n) {
  std::string fds;
  for (int i = 0; i < n; ++i) {
    fds += " " + std::to_string(open_config());
    usleep(100000);
  }
  return fds;
}

__attribute__((noinline)) int thread_leak() { return kept(open("/etc/passwd", O_RDONLY)); }
__attribute__((noinline)) int child_leak() { return kept(socket(AF_INET, SOCK_DGRAM, 0)); }

__attribute__((noinline)) void tidy() {
  close(open("/etc/passwd", O_RDONLY));
  close(socket(AF_INET, SOCK_STREAM, 0));
  int p[2];
  if (pipe(p) == 0) {
    close(p[0]);
    close(p[1]);
  }
  close(dup(1));
}

}  // namespace server

namespace {

void say(const std::string& line) {
  const std::string text = line + "\n";
  if (write(1, text.data(), text.size()) < 0) _exit(3);
}

}  // namespace

using namespace server;

int main() {
  signal(SIGUSR1, [](int) { leak_request = 1; });
  signal(SIGUSR2, [](int) { tree_request = 1; });
  signal(SIGTERM, [](int) { stop = 1; });
  say("ready");
  long loops = 0;
  while (!stop) {
    for (int i = 0; i < 10; ++i) tidy();
    ++loops;
    if (leak_request.exchange(0)) say("leaked" + leak_some(5));
    if (tree_request.exchange(0)) {
      int fd = -1;
      std::thread([&] { fd = thread_leak(); }).join();
      say("thread leaked " + std::to_string(fd));
      int ready[2];
      if (pipe(ready) != 0) return 2;
      const pid_t child = fork();
      if (child == 0) {
        close(ready[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::string fds;
        for (int i = 0; i < 2; ++i) fds += " " + std::to_string(child_leak());
        say("child " + std::to_string(getpid()) + " leaked" + fds);
        close(ready[1]);
        pause();
        _exit(0);
      }
      close(ready[1]);
      char byte;
      while (read(ready[0], &byte, 1) > 0) {
      }
      close(ready[0]);
    }
    usleep(10000);
  }
  say("loops " + std::to_string(loops));
  return 0;
}
