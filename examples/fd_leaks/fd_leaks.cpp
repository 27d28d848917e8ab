// fd-leaks: a small service with two descriptor leaks for stacktally-run to find.
//
// The config loader forgets to close a file when it stops early at a file marked
// as disabled, and the request handler never gives a socket back to the pool when
// a request fails. Everything else it opens (the files it writes, a pipe, the
// scratch directory) it closes. With the numbers below, 5 files and 3 sockets are
// left open at exit:
//   stacktally-run -- fd-leaks
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace loader {

struct Config {
  std::string name;
  bool enabled = false;
};

// Leaks its descriptor for a disabled file: the early return skips the close.
__attribute__((noinline)) bool load_config(const char* path, Config& config) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[128] = {};
  ssize_t n = read(fd, text, sizeof(text) - 1);
  if (n > 0 && text[0] == '#') {
    config.enabled = false;
    return true;
  }
  config.name.assign(text, n > 0 ? static_cast<size_t>(n) : 0);
  config.enabled = true;
  close(fd);
  return true;
}

__attribute__((noinline)) std::vector<Config> load_all(const std::string& dir, int files) {
  std::vector<Config> configs;
  for (int i = 0; i < files; ++i) {
    Config config;
    std::string path = dir + "/service" + std::to_string(i) + ".conf";
    if (load_config(path.c_str(), config)) configs.push_back(config);
  }
  return configs;
}

}  // namespace loader

namespace net {

class SocketPool {
 public:
  __attribute__((noinline)) int acquire() {
    if (!idle_.empty()) {
      int fd = idle_.back();
      idle_.pop_back();
      return fd;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    close(pair[1]);  // the far end is not needed here
    return pair[0];
  }
  void release(int fd) { idle_.push_back(fd); }
  ~SocketPool() {
    for (int fd : idle_) close(fd);
  }

 private:
  std::vector<int> idle_;
};

// A failed request returns without handing its socket back.
__attribute__((noinline)) bool handle_request(SocketPool& pool, int request) {
  int fd = pool.acquire();
  if (fd < 0) return false;
  if (request % 2 == 1) return false;
  pool.release(fd);
  return true;
}

}  // namespace net

static void write_file(const std::string& path, const char* text) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) {
    perror(path.c_str());
    exit(1);
  }
  fputs(text, f);
  fclose(f);
}

int main() {
  char dir[] = "/tmp/fd-leaks.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const int kFiles = 8;
  for (int i = 0; i < kFiles; ++i) {
    std::string path = std::string(dir) + "/service" + std::to_string(i) + ".conf";
    write_file(path, i < 5 ? "# disabled\n" : "enabled\n");
  }
  std::vector<loader::Config> configs = loader::load_all(dir, kFiles);

  int wakeup[2];
  if (pipe(wakeup) == 0) {
    close(wakeup[0]);
    close(wakeup[1]);
  }

  int served = 0;
  {
    net::SocketPool pool;
    // Requests 1, 3 and 5 fail; the pool makes a new socket for each of them and
    // reuses the returned one for the others.
    for (int request = 0; request < 6; ++request) served += net::handle_request(pool, request);
  }

  for (int i = 0; i < kFiles; ++i)
    unlink((std::string(dir) + "/service" + std::to_string(i) + ".conf").c_str());
  rmdir(dir);
  printf("loaded %zu configs, served %d of 6 requests\n", configs.size(), served);
  return 0;
}
