#include "keeper.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "janitor.h"
#include "log_receiver.h"
#include "mirror_reader.h"
#include "output.h"
#include "receiver.h"
#include "region_word.h"
#include "tree_trust.h"

extern char** environ;

namespace stacktally_run {
namespace {

constexpr char kName[] = "stacktally-keep";
constexpr char kSocket[] = "STACKTALLY_KEEP_SOCKET=";
constexpr char kLog[] = "STACKTALLY_KEEP_LOG=";
constexpr char kMirrors[] = "STACKTALLY_KEEP_MIRRORS=";
constexpr char kUids[] = "STACKTALLY_KEEP_UIDS=";
constexpr int kReadyFd = 3;
constexpr int kWrapperFd = 4;  // its end of a pipe that the wrapper's exit closes
constexpr int kHeldFd = 5;     // the mirror directory's lock (leftovers.h), held on

// A keeper may wait for days: a pid that ended and was given to another
// process must not keep it, so each pid is known by its start time as first
// seen.
bool any_running(const std::string& mirror_dir, std::map<pid_t, unsigned long long>& first_seen) {
  bool running = false;
  for (const Image& image : read_mirror(mirror_dir, owned_like_its_process, nullptr)) {
    if (image.exit_dumped) continue;
    const unsigned long long now = process_start_ticks(image.pid);
    if (now == 0) continue;
    const auto seen = first_seen.emplace(image.pid, now).first;
    running = running || seen->second == now;
  }
  return running;
}

std::string setting(const char* name) {
  std::string key(name);
  key.pop_back();  // the '='
  const char* value = getenv(key.c_str());
  return value != nullptr ? value : "";
}

}  // namespace

bool start_keeper(const std::string& socket_path, const std::string& log_path,
                  const std::string& mirror_dir, int held, const std::set<uid_t>& uids) {
  // A fresh image of the tool, not a fork that goes on: the wrapper has
  // threads, and a child of a threaded process may not start threads of its
  // own everywhere (ThreadSanitizer refuses), where the keeper needs one.
  std::string uid_list;
  for (uid_t uid : uids) uid_list += (uid_list.empty() ? "" : ",") + std::to_string(uid);
  std::vector<std::string> settings = {kSocket + socket_path, kLog + log_path, kMirrors + mirror_dir,
                                       kUids + uid_list};
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (strncmp(*e, "STACKTALLY_KEEP_", 16) != 0) env.push_back(*e);
  for (std::string& s : settings) env.push_back(s.data());
  env.push_back(nullptr);
  char name[sizeof(kName)];
  memcpy(name, kName, sizeof(kName));
  char* argv[] = {name, nullptr};
  int ready[2], wrapper[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return false;
  if (pipe2(wrapper, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return false;
  }
  // Without /dev/null the keeper would hold the caller's streams.
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) {
    for (int fd : {ready[0], ready[1], wrapper[0], wrapper[1]}) close(fd);
    return false;
  }
  const pid_t keeper = fork();
  if (keeper == 0) {
    // Nothing of the caller's: no terminal, no pipe it waits on, no signal
    // that the wrapper blocked. Only async-signal-safe calls until the exec.
    setsid();
    // Each moved up first: any of them may sit at a number it is to take.
    const int from_null = fcntl(null, F_DUPFD, 16), from_ready = fcntl(ready[1], F_DUPFD, 16),
              from_wrapper = fcntl(wrapper[0], F_DUPFD, 16),
              from_held = held >= 0 ? fcntl(held, F_DUPFD, 16) : -1;
    for (int fd = 0; fd < 3; ++fd) dup2(from_null, fd);
    dup2(from_ready, kReadyFd);
    dup2(from_wrapper, kWrapperFd);
    // Held on, the lock keeps the next run from taking the directory for one
    // that a killed wrapper left.
    if (from_held >= 0) dup2(from_held, kHeldFd);
    syscall(SYS_close_range, (from_held >= 0 ? kHeldFd : kWrapperFd) + 1u, ~0u, 0u);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve("/proc/self/exe", argv, env.data());
    _exit(127);
  }
  close(null);
  close(ready[1]);
  close(wrapper[0]);
  // wrapper[1] stays open until this process exits: the report is still to
  // be read from the mirrors, which the keeper must not remove before.
  if (keeper < 0) {
    close(ready[0]);
    close(wrapper[1]);
    return false;
  }
  pollfd wait_for{ready[0], POLLIN, 0};
  char byte = 0;
  // A keeper that cannot start (no exec of the tool under an emulator) closes
  // the pipe at once.
  const bool up = poll(&wait_for, 1, 5000) == 1 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  return up;
}

bool owned_like_its_process(pid_t pid, uid_t owner) {
  struct stat st {};
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == owner;
}

bool is_keeper(int argc, char** argv) {
  return argc == 1 && strcmp(argv[0], kName) == 0 && getenv("STACKTALLY_KEEP_SOCKET") != nullptr;
}

int run_keeper() {
  const std::string socket_path = setting(kSocket), log_path = setting(kLog),
                    mirror_dir = setting(kMirrors);
  if (socket_path.empty() || mirror_dir.empty()) return 2;
  // The kernel names an image after the file it ran, /proc/self/exe here.
  prctl(PR_SET_NAME, kName, 0, 0, 0);
  const std::string fresh = socket_path + ".keeper";
  std::string error;
  unlink(fresh.c_str());
  // As the wrapper's: reachable by workers that dropped to another uid when
  // root runs the tool, each sender checked below.
  logdw::UniqueFd socket =
      logdw::bind_receiving_socket(fresh.c_str(), 8 << 20, &error, geteuid() == 0 ? 0666 : 0600);
  // The probes connect afresh for each record: once renamed over the old
  // name, the next one comes here.
  if (!socket || rename(fresh.c_str(), socket_path.c_str()) != 0) return 1;
  FILE* log = open_output_file(log_path, true);
  TreeTrust trust(geteuid());
  const std::string uid_list = setting(kUids);
  for (const char* at = uid_list.c_str(); *at != '\0';) {
    char* end = nullptr;
    trust.trust_uid(static_cast<uid_t>(strtoul(at, &end, 10)));
    if (end == at) break;
    at = *end == ',' ? end + 1 : end;
  }
  // Nothing descends from the keeper: every sender of the tree's is taken on
  // its region's word.
  trust.set_vouch([&](pid_t pid, uid_t uid) {
    return region_vouches(mirror_dir, pid, uid, [&](uid_t owner) { return trust.trusted_uid(owner); });
  });
  size_t refused = 0;
  std::string first_refused;
  {
    Receiver receiver(std::move(socket), log, &trust);
    (void)!write(kReadyFd, "k", 1);
    close(kReadyFd);
    char byte;
    while (read(kWrapperFd, &byte, 1) != 0 && errno == EINTR) {
    }
    close(kWrapperFd);
    std::map<pid_t, unsigned long long> first_seen;
    while (any_running(mirror_dir, first_seen)) poll(nullptr, 0, 200);
    receiver.finish();
    refused = receiver.refused();
    first_refused = receiver.first_refused();
  }
  // No one reads the keeper's standard error: what it left out is named in
  // the log it keeps, as the wrapper names it on its own.
  if (log != nullptr && refused > 0)
    fprintf(log, "stacktally-keep: %zu log record%s from outside the program's tree left out of the log (the first from %s)\n",
            refused, refused == 1 ? "" : "s", first_refused.c_str());
  if (log != nullptr) fclose(log);
  remove_run_directory(mirror_dir);
  return 0;
}

}  // namespace stacktally_run
