#include "tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "async_safe/retry.h"
#include "unique_fd.h"

namespace stacktally_run {
namespace {

using async_safe::retry_on_eintr;

std::string read_small_file(const std::string& path) {
  logdw::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  char chunk[512];
  for (;;) {
    const ssize_t n = retry_on_eintr([&] { return read(fd.get(), chunk, sizeof(chunk)); });
    if (n <= 0 || text.size() > 64 * 1024) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

// The parent pid from /proc/PID/stat; the command name in parentheses may hold
// anything, so the fields are counted from its last ')'.
pid_t parent_of(const std::string& stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return 0;
  // ") S PPID ..."
  return static_cast<pid_t>(atoi(stat.c_str() + close + 4));
}

}  // namespace

bool become_subreaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

std::vector<Ended> reap_ended(bool* none_left) {
  std::vector<Ended> ended;
  *none_left = false;
  // waitid rather than waitpid: it says the uid the process ended with too.
  for (;;) {
    siginfo_t info{};
    const int got = retry_on_eintr([&] { return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | __WALL); });
    if (got == 0 && info.si_pid > 0) {
      int status = info.si_status & 0x7f;  // killed
      if (info.si_code == CLD_EXITED) status = (info.si_status & 0xff) << 8;
      if (info.si_code == CLD_DUMPED) status |= 0x80;
      ended.push_back({info.si_pid, status, info.si_uid});
      continue;
    }
    if (got < 0 && errno == ECHILD) *none_left = true;
    return ended;
  }
}

std::string command_line(pid_t pid) {
  std::string text = read_small_file("/proc/" + std::to_string(pid) + "/cmdline");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text)
    if (c == '\0' || static_cast<unsigned char>(c) < 0x20) c = ' ';
  return text;
}

std::vector<Descendant> live_descendants() {
  std::map<pid_t, pid_t> parent;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
      if (pid <= 0) continue;
      const std::string stat = read_small_file("/proc/" + std::string(entry->d_name) + "/stat");
      // A zombie has ended; it is only waiting to be reaped.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
      parent[pid] = parent_of(stat);
    }
    closedir(proc);
  }
  const pid_t self = getpid();
  std::vector<Descendant> found;
  for (const auto& [pid, ppid] : parent) {
    // Bounded: a pid reused while /proc was read could make a loop.
    pid_t up = ppid;
    for (int depth = 0; up > 1 && up != self && depth < 4096; ++depth) {
      auto it = parent.find(up);
      up = it == parent.end() ? 0 : it->second;
    }
    if (up == self) found.push_back({pid, command_line(pid)});
  }
  std::sort(found.begin(), found.end(),
            [](const Descendant& a, const Descendant& b) { return a.pid < b.pid; });
  return found;
}

}  // namespace stacktally_run
