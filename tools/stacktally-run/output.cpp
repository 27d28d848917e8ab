#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "leftovers.h"
#include "options.h"

namespace stacktally_run {
namespace {

// mkdir -p, one level at a time relative to the level above, never
// following a link that another user could have planted: a level that is a
// link is followed only when root or this user owns it (as /var/run is one).
// Returns a descriptor of the last level and the first level it made (empty
// when all were there), or -1 with *why set.
int make_levels(const std::string& dir, mode_t mode, std::string& first_made, std::string* why) {
  int at_fd = open(dir[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string walked = dir[0] == '/' ? "" : ".";
  size_t at = 0;
  while (at_fd >= 0 && at < dir.size()) {
    const size_t slash = dir.find('/', at);
    const std::string level = dir.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    at = slash == std::string::npos ? dir.size() : slash + 1;
    if (level.empty() || level == ".") continue;
    walked += "/" + level;
    if (mkdirat(at_fd, level.c_str(), mode) == 0) {
      if (first_made.empty()) first_made = walked;
    } else if (errno != EEXIST) {
      *why = strerror(errno);
      close(at_fd);
      return -1;
    }
    int next = openat(at_fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat link {};
    // The kernel says ELOOP or ENOTDIR for a link, as it checks one flag or the other first.
    if (next < 0 && (errno == ELOOP || errno == ENOTDIR) &&
        fstatat(at_fd, level.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
      if (link.st_uid == 0 || link.st_uid == geteuid()) {
        next = openat(at_fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      } else {
        *why = walked + " is a symbolic link of uid " + std::to_string(link.st_uid);
        close(at_fd);
        return -1;
      }
    }
    if (next < 0) *why = strerror(errno);
    close(at_fd);
    at_fd = next;
  }
  return at_fd;
}

}  // namespace

bool prepare_output(std::string& dir, bool shared_with_other_uids) {
  std::string made;
  if (dir.empty()) {
    const char* tmp = getenv("TMPDIR");
    const std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    // What a run killed with its janitor left unfinished here goes first.
    remove_unfinished_outputs(base);
    std::string pattern = base + "/stacktally-run.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
      complain("cannot make a directory for the record files (" + pattern + "): " + strerror(errno));
      return false;
    }
    dir = buffer.data();
    made = dir;
  } else {
    std::string why;
    const int fd = make_levels(dir, 0755, made, &why);
    if (fd < 0) {
      complain("cannot make the output directory " + dir + ": " + why);
      return false;
    }
    // Another user's directory could hold links of theirs by any name that a
    // process of the run will open: only one of this user's own is written into.
    struct stat own {};
    const bool mine = fstat(fd, &own) == 0 && own.st_uid == geteuid();
    close(fd);
    if (!mine) {
      complain("the output directory " + dir + " belongs to uid " + std::to_string(own.st_uid) +
               ", not to this user: name one of your own");
      return false;
    }
  }
  char resolved[PATH_MAX];
  if (realpath(dir.c_str(), resolved) == nullptr) {
    complain("cannot use the output directory " + dir + ": " + strerror(errno));
    return false;
  }
  struct stat st {};
  if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
    complain("the output directory " + dir + " is not a directory");
    return false;
  }
  // Only the last level takes the records; the levels above it stay 0755.
  if (shared_with_other_uids && !made.empty()) chmod(resolved, 01733);
  std::string probe_name = std::string(resolved) + "/.stacktally-run-XXXXXX";
  std::vector<char> buffer(probe_name.begin(), probe_name.end());
  buffer.push_back('\0');
  const int fd = mkstemp(buffer.data());
  if (fd < 0) {
    complain("cannot write to the output directory " + dir + ": " + strerror(errno));
    return false;
  }
  close(fd);
  unlink(buffer.data());
  dir = resolved;
  return true;
}

FILE* open_output_file(const std::string& path, bool append) {
  const int common = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : 0);
  // O_EXCL makes a new file or fails, so an existing name always goes through the checks below.
  int fd = open(path.c_str(), common | O_CREAT | O_EXCL, 0644);
  if (fd < 0 && errno == EEXIST) {
    // O_NONBLOCK: a FIFO at the name fails the check below instead of hanging.
    fd = open(path.c_str(), common | O_NONBLOCK);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      close(fd);
      errno = EINVAL;
      return nullptr;
    }
    if (fd >= 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      // Emptied only after the type check, which is why O_TRUNC is not among the open flags.
      if (!append && ftruncate(fd, 0) != 0) {
        close(fd);
        return nullptr;
      }
    }
  }
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, append ? "a" : "w");
  // fdopen takes over the descriptor only when it succeeds.
  if (file == nullptr) close(fd);
  return file;
}

}  // namespace stacktally_run
