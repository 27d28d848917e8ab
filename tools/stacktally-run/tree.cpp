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
#include <set>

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
    // The limit is tested before appending, so the text can pass 64 KiB by at most one chunk. A
    // read error ends the loop like end of file and keeps what was read.
    if (n <= 0 || text.size() > 64 * 1024) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

// The parent pid from /proc/PID/stat; the command name in parentheses may hold
// anything, so the fields are counted from its last ')'.
pid_t parent_of(const std::string& stat) {
  const size_t close = stat.rfind(')');
  // In "7 (a b) S 1 ..." the parent pid starts four characters after the parenthesis.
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

namespace {

// The state letter of /proc/PID/stat; 0 when the process is gone.
char state_of(pid_t pid) {
  const std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The tree from this process down, through each task's children list: a few
// small reads per descendant, where a scan of /proc reads every process of a
// busy machine (some 50 ms for 2000 of them). False where the kernel has no
// such lists.
bool walk_children(std::vector<pid_t>& found) {
  std::vector<pid_t> queue = {getpid()};
  std::set<pid_t> seen = {getpid()};
  bool listed = false;
  while (!queue.empty()) {
    const pid_t pid = queue.back();
    queue.pop_back();
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) continue;
    while (dirent* task = readdir(dir)) {
      if (task->d_name[0] == '.') continue;
      const std::string path = tasks + "/" + task->d_name + "/children";
      if (access(path.c_str(), R_OK) != 0) continue;
      listed = true;
      const std::string children = read_small_file(path);
      for (const char* at = children.c_str(); *at != '\0';) {
        char* end = nullptr;
        const long child = strtol(at, &end, 10);
        if (end == at) break;
        at = end;
        // A zombie has ended; it is only waiting to be reaped. Bounded: a
        // reused pid could make a loop.
        if (child <= 0 || !seen.insert(static_cast<pid_t>(child)).second || seen.size() > 65536) continue;
        const char state = state_of(static_cast<pid_t>(child));
        if (state == 0 || state == 'Z' || state == 'X') continue;
        found.push_back(static_cast<pid_t>(child));
        queue.push_back(static_cast<pid_t>(child));
      }
    }
    closedir(dir);
  }
  return listed;
}

}  // namespace

std::vector<Descendant> live_descendants() {
  std::vector<pid_t> walked;
  if (walk_children(walked)) {
    std::sort(walked.begin(), walked.end());
    std::vector<Descendant> found;
    for (pid_t pid : walked) found.push_back({pid, command_line(pid)});
    return found;
  }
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
