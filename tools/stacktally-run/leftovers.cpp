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

int hold_output_directory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  // Locked before it is marked: a marked directory is always one a wrapper
  // held, so that another run's sweep never takes a new one for a leftover.
  const int marker = flock(fd, LOCK_EX | LOCK_NB) == 0
                         ? openat(fd, kUnfinished, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                         : -1;
  if (marker < 0) {
    close(fd);
    return -1;
  }
  close(marker);
  return fd;
}

void output_finished(int held) {
  if (held < 0) return;
  unlinkat(held, kUnfinished, 0);
  close(held);
}

int remove_unfinished_outputs(const std::string& base) {
  DIR* d = opendir(base.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> names;
  constexpr size_t kPrefix = sizeof(kOutputPrefix) - 1;
  while (dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    // mkdtemp's six characters; the mirror directories' names are longer.
    if (name.size() == kPrefix + 6 && name.compare(0, kPrefix, kOutputPrefix) == 0) names.push_back(name);
  }
  const int base_fd = dirfd(d);
  int removed = 0;
  for (const std::string& name : names) {
    const int fd = openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {}, marker {};
    // As root the directory is writable by every uid: only a marker of this
    // uid's own says a run of this uid's left it unfinished.
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() &&
        fstatat(fd, kUnfinished, &marker, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(marker.st_mode) &&
        marker.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      remove_run_directory(base + "/" + name);
      ++removed;
    }
    close(fd);
  }
  closedir(d);
  return removed;
}

}  // namespace stacktally_run
