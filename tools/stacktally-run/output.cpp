/*
 * Gets the places that output goes to ready: a directory for the record files, and single files
 * opened for writing. prepare_output makes or accepts the directory, resolves it, and proves by a
 * trial file that it can be written. open_output_file refuses symbolic links and anything but a
 * regular file at the given name.
 */
#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "options.h"

namespace stacktally_run {
namespace {

// mkdir -p: each missing level in turn. Returns the first level it made (empty
// when all were there), or false with errno set.
bool make_levels(const std::string& dir, mode_t mode, std::string& first_made) {
  // Starts at 1 so that a leading slash does not yield an empty level: "/a/b" tries "/a", then
  // "/a/b". An existing level is no error here, even if it is a file; the caller's stat catches
  // that for the last one.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string level = dir.substr(0, at);
    if (mkdir(level.c_str(), mode) == 0) {
      if (first_made.empty()) first_made = level;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool prepare_output(std::string& dir, bool shared_with_other_uids) {
  std::string made;
  if (dir.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/stacktally-run.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
      complain("cannot make a directory for the record files (" + pattern + "): " + strerror(errno));
      return false;
    }
    dir = buffer.data();
    // Marks the directory as newly made; the mode is widened further down only for directories
    // made by this call.
    made = dir;
  } else if (!make_levels(dir, 0755, made)) {
    complain("cannot make the output directory " + dir + ": " + strerror(errno));
    return false;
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
  // Creating a file tests the real conditions, including a read-only or full file system, which
  // mode bits do not show.
  const int fd = mkstemp(buffer.data());
  if (fd < 0) {
    complain("cannot write to the output directory " + dir + ": " + strerror(errno));
    return false;
  }
  close(fd);
  unlink(buffer.data());
  // The caller's string becomes the resolved absolute path, so it stays valid after a change of
  // working directory.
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
