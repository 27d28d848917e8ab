#include "leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "janitor.h"
#include "unique_fd.h"

namespace stacktally_run {
namespace {

unsigned long long pid_namespace() {
  struct stat st {};
  return stat("/proc/self/ns/pid", &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

}  // namespace

unsigned long long start_time_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  logdw::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  char text[1024];
  const ssize_t n = read(fd.get(), text, sizeof(text) - 1);
  if (n <= 0) return 0;
  text[n] = '\0';
  // The command in parentheses may hold anything: the fields follow its
  // last ')', the start time being the 22nd field of the line.
  const char* at = strrchr(text, ')');
  if (at == nullptr) return 0;
  for (int field = 2; field < 22 && at != nullptr; ++field) at = strchr(at + 1, ' ');
  return at == nullptr ? 0 : strtoull(at + 1, nullptr, 10);
}

std::string run_tag() {
  const unsigned long long ns = pid_namespace();
  const unsigned long long start = start_time_of(getpid());
  if (ns == 0 || start == 0) return {};
  return std::to_string(ns) + "." + std::to_string(getpid()) + "." + std::to_string(start);
}

int remove_leftovers(const std::string& base) {
  const unsigned long long ns = pid_namespace();
  if (ns == 0) return 0;
  DIR* d = opendir(base.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> gone;
  while (dirent* entry = readdir(d)) {
    const char* name = entry->d_name;
    if (strncmp(name, kRunDirPrefix, sizeof(kRunDirPrefix) - 1) != 0) continue;
    char* end = nullptr;
    const unsigned long long their_ns = strtoull(name + sizeof(kRunDirPrefix) - 1, &end, 10);
    if (*end != '.' || their_ns != ns) continue;
    const long pid = strtol(end + 1, &end, 10);
    if (*end != '.' || pid <= 0) continue;
    const unsigned long long start = strtoull(end + 1, &end, 10);
    if (*end != '.' || start == 0) continue;
    struct stat st {};
    if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid())
      continue;
    if (start_time_of(static_cast<pid_t>(pid)) == start) continue;  // its wrapper still runs
    gone.push_back(base + "/" + name);
  }
  closedir(d);
  for (const std::string& path : gone) remove_run_directory(path);
  return static_cast<int>(gone.size());
}

}  // namespace stacktally_run
