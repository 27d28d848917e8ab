// A program that keeps files of its own at fixed descriptor numbers while it
// unwinds: the numbers that were the lowest free ones when the unwinder was
// initialised, where a shell's `exec 3<file 4<>file` or a daemon's dup2 puts
// them. It then unwinds from new threads and their signal handlers, on new
// stack pages, and prints what it saw, one fact a line:
//   pipe FD          a pipe end that appeared while the unwinder initialised
//   placed FD        a descriptor number the program took for its own file
//   writes N         write system calls the walker made while the program
//                    held its files (counted through an interposed syscall())
//   fault TEXT       something the unwinder did to the program's descriptors
// Usage: unwind_descriptor_probe dup2|close-all DIR
//   dup2       the program dup2's its files over the numbers
//   close-all  it closes every descriptor above 2 first (closefrom), then
//              opens its files, which take the lowest numbers
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "probe_api.h"

#if defined(__SANITIZE_THREAD__)
// The handler below runs for a signal the thread raises itself, where the
// unwinder's allocation of its result is harmless.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "report_signal_unsafe=0";
}
#endif

namespace {

std::atomic<bool> g_counting{false};
std::atomic<int> g_writes{0};
unwindstack::AndroidLocalUnwinder* g_unwinder;

std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

std::string Target(int fd) {
  char link[64];
  char target[256] = {};
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof(target) - 1);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

int LowestFree(int from) {
  while (fcntl(from, F_GETFD) != -1) ++from;
  return from;
}

struct OwnFile {
  std::string path;
  std::string content;
  int fd = -1;
  ino_t inode = 0;
};

OwnFile MakeFile(const std::string& dir, const char* name, char fill) {
  OwnFile file;
  file.path = dir + "/" + name;
  for (int i = 0; i < 4096; ++i) file.content.push_back(static_cast<char>(fill + i % 23));
  // Off the low numbers, so that placing it is a real dup2.
  const int opened = open(file.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int fd = opened < 0 ? -1 : fcntl(opened, F_DUPFD_CLOEXEC, 100);
  if (opened >= 0) close(opened);
  if (fd < 0 || write(fd, file.content.data(), file.content.size()) !=
                    static_cast<ssize_t>(file.content.size())) {
    std::printf("fault cannot write %s\n", file.path.c_str());
    std::exit(2);
  }
  struct stat st {};
  fstat(fd, &st);
  file.inode = st.st_ino;
  lseek(fd, 0, SEEK_SET);
  file.fd = fd;
  return file;
}

PROBE_EXPORT void unwind_here(int times) {
  unwindstack::AndroidUnwinderData data(64);
  for (int i = 0; i < times; ++i) {
    if (!g_unwinder->Unwind(data)) std::printf("fault no stack\n");
  }
  PROBE_AFTER_CALL();
}

// A stack through a signal frame, whose saved registers the walker reads.
void UnwindInHandler(int) { unwind_here(1); }

PROBE_EXPORT void* unwind_in_thread(void*) {
  unwind_here(4);
  pthread_kill(pthread_self(), SIGUSR1);
  PROBE_AFTER_CALL();
  return nullptr;
}

// Each new thread starts with a cold walker cache and fresh stack pages, and
// unwinds from a signal handler too.
void UnwindOnValidatingPaths() {
  for (int round = 0; round < 16; ++round) {
    pthread_t threads[4];
    for (auto& thread : threads) pthread_create(&thread, nullptr, unwind_in_thread, nullptr);
    for (auto& thread : threads) pthread_join(thread, nullptr);
    unwind_here(2);
  }
}

}  // namespace

// The walker's writes, whatever their target: a walker that checks memory
// by writing it somewhere makes its write system calls through syscall(),
// where no interceptor sees them.
extern "C" __attribute__((visibility("default"))) long syscall(long number, ...) {
  using Real = long (*)(long, ...);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "syscall"));
  va_list args;
  va_start(args, number);
  long a[6];
  for (auto& arg : a) arg = va_arg(args, long);
  va_end(args);
  if (number == SYS_write && g_counting.load()) g_writes.fetch_add(1);
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const bool close_all = std::strcmp(argv[1], "close-all") == 0;
  const std::string dir = argv[2];
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  const int first = LowestFree(3);
  const int second = LowestFree(first + 1);
  const std::set<int> before = OpenDescriptors();
  g_unwinder = new unwindstack::AndroidLocalUnwinder();
  unwindstack::ErrorData error{};
  if (!g_unwinder->Initialize(error)) return 3;
  unwind_here(1);
  for (int fd : OpenDescriptors()) {
    if (before.count(fd) != 0 || Target(fd).rfind("pipe:", 0) != 0) continue;
    std::printf("pipe %d\n", fd);
    if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) std::printf("fault pipe %d survives exec\n", fd);
  }

  OwnFile files[2] = {MakeFile(dir, "read-end", 'a'), MakeFile(dir, "write-end", 'A')};
  if (close_all) {
    // What a daemon does on start: everything it did not open itself goes.
    for (int fd : OpenDescriptors())
      if (fd > 2) close(fd);
    for (auto& file : files) file.fd = open(file.path.c_str(), O_RDWR | O_CLOEXEC);
  } else {
    const int numbers[2] = {first, second};
    for (int i = 0; i < 2; ++i) {
      dup2(files[i].fd, numbers[i]);
      close(files[i].fd);
      files[i].fd = numbers[i];
    }
  }
  for (const auto& file : files) std::printf("placed %d\n", file.fd);

  signal(SIGUSR1, UnwindInHandler);
  const std::set<int> held = OpenDescriptors();
  g_counting = true;
  UnwindOnValidatingPaths();
  g_counting = false;
  std::printf("writes %d\n", g_writes.load());

  for (const auto& file : files) {
    struct stat st {};
    if (fstat(file.fd, &st) != 0 || st.st_ino != file.inode) {
      std::printf("fault descriptor %d is no longer %s\n", file.fd, file.path.c_str());
      continue;
    }
    const off_t offset = lseek(file.fd, 0, SEEK_CUR);
    if (offset != 0) std::printf("fault descriptor %d moved to offset %lld\n", file.fd,
                                 static_cast<long long>(offset));
    std::string now(file.content.size() + 1, '\0');
    const ssize_t length = pread(file.fd, now.data(), now.size(), 0);
    now.resize(length > 0 ? static_cast<size_t>(length) : 0);
    if (now != file.content) {
      size_t at = 0;
      while (at < now.size() && at < file.content.size() && now[at] == file.content[at]) ++at;
      std::printf("fault %s changed: %zu bytes now, first difference at byte %zu\n",
                  file.path.c_str(), now.size(), at);
    }
  }
  for (int fd : OpenDescriptors())
    if (held.count(fd) == 0) std::printf("fault new descriptor %d: %s\n", fd, Target(fd).c_str());
  return 0;
}
