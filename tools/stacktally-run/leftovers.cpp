#include "leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "janitor.h"

namespace stacktally_run {

int make_held_directory(const std::string& base, mode_t mode, std::string* path) {
  std::string pattern = base + "/stacktally-run.new.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return -1;
  const std::string made = buffer.data();
  const std::string held = base + "/" + kHeldPrefix + made.substr(made.size() - 6);
  const int fd = open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || fchmod(fd, mode) != 0 ||
      rename(made.c_str(), held.c_str()) != 0) {
    if (fd >= 0) close(fd);
    rmdir(made.c_str());
    return -1;
  }
  *path = held;
  return fd;
}

int remove_leftovers(const std::string& base) {
  DIR* d = opendir(base.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  std::vector<std::string> names;
  while (dirent* entry = readdir(d))
    if (strncmp(entry->d_name, kHeldPrefix, sizeof(kHeldPrefix) - 1) == 0) names.push_back(entry->d_name);
  const int base_fd = dirfd(d);
  for (const std::string& name : names) {
    const int fd = openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // Held by the lock while it goes, so that two runs never remove one together.
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      remove_run_directory(base + "/" + name);
      ++removed;
    }
    close(fd);
  }
  closedir(d);
  return removed;
}

}  // namespace stacktally_run
