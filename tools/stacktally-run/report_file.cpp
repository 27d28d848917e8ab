#include "report_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output.h"

namespace stacktally_run {
namespace {

// A whole decimal number that fits an int.
int small_number(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return atoi(text.c_str());
}

FILE* stream_of(int fd) {
  // "w" truncates nothing through fdopen, and unlike "a" it leaves the
  // descriptor's flags alone: a description shared with the caller (and the
  // program) must not turn O_APPEND under them.
  FILE* file = fdopen(fd, "w");
  if (file == nullptr) close(fd);
  return file;
}

}  // namespace

int descriptor_named(const std::string& path) {
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const std::string p = prefix;
    if (path.compare(0, p.size(), p) == 0) return small_number(path.substr(p.size()));
  }
  return -1;
}

FILE* open_report_file(const std::string& path, bool append) {
  if (const int named = descriptor_named(path); named >= 0) {
    const int fd = fcntl(named, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return nullptr;
    if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
      close(fd);
      errno = EBADF;
      return nullptr;
    }
    return stream_of(fd);
  }
  // A link at the name stays refused (as open_output_file refuses it): in a
  // shared directory it may point at a file of ours that the report would
  // overwrite. /dev/stdout and the like are taken by name above.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)))
    return open_output_file(path, append);
  // A FIFO blocks here until its reader comes, as the shell's '>' does.
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_APPEND);
  if (fd < 0) return nullptr;
  struct stat opened {};
  if (fstat(fd, &opened) != 0 ||
      !(S_ISCHR(opened.st_mode) || S_ISFIFO(opened.st_mode))) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  return stream_of(fd);
}

}  // namespace stacktally_run
