// The library's records when its log socket cannot be made or reached: the
// library writes them to standard error, which under the probe is the
// program's. With a record directory, each such line goes instead to
// "<dir>/stacktally.log.p<pid>", which stacktally-run reads with the rest of
// the run's records; where even that file cannot be made, the line is dropped
// and counted, and the report says so. Without a record directory the probe
// was started by hand, without the wrapper, and the library's own fallback
// stands: standard error is then the only place the records can be seen.
//
// Only the library's writev to descriptor 2 is taken: the one that follows,
// on the same thread, a failed connect or socket of the library's log writer
// (a sanitizer's runtime may stand between the library and this writev, so
// its caller alone does not tell), or one called from the library's text (its
// fatal reports). Every other writev goes on untouched.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <async_safe/log.h>

#include "misuse.h"
#include "library_text.h"
#include "raw_syscall.h"
#include "record_dir.h"
#include "reserve.h"
#include "runtime.h"

namespace probe {
namespace {

using fieldprobe::raw_failed;
using fieldprobe::raw_syscall;

// The record directory: the library logs from its own start-up, before the
// probe's constructors have read the settings.
const char* record_dir() {
  if (g_settings.have_dir) return g_settings.dir;
  static const char* early = nullptr;
  static bool read = false;
  if (!read) {
    const char* dir = getenv("STACKTALLY_PROBE_DIR");
    early = dir != nullptr && *dir != '\0' && strlen(dir) < sizeof(g_settings.dir) ? dir : nullptr;
    read = true;
  }
  return early;
}

struct Line {
  const iovec* pieces;
  int count;
};

int open_log_file(void*) {
  char name[48];
  async_safe_format_buffer(name, sizeof(name), "stacktally.log.p%d", static_cast<int>(raw_syscall(SYS_getpid)));
  // As the record files: no planted link anywhere on the way, and lines are
  // added only to a regular file of this uid with no other name.
  long fd = open_in_record_dir(record_dir(), name, O_WRONLY | O_CREAT | O_APPEND, 0644, false);
  if (!raw_failed(fd) && !own_plain_file(fd)) {
    raw_syscall(SYS_close, fd);
    fd = -EEXIST;
  }
  if (raw_failed(fd)) {
    errno = static_cast<int>(-fd);
    return -1;
  }
  return static_cast<int>(fd);
}

int file_line(void* context) {
  const auto* line = static_cast<const Line*>(context);
  const int fd = open_log_file(nullptr);
  if (fd < 0) return -1;
  long written;
  do {
    written = raw_syscall(SYS_writev, fd, reinterpret_cast<long>(line->pieces), line->count);
  } while (written == -EINTR);
  raw_syscall(SYS_close, fd);
  return raw_failed(written) ? -1 : 0;
}

ssize_t total_length(const iovec* pieces, int count) {
  ssize_t total = 0;
  for (int i = 0; i < count; ++i) total += static_cast<ssize_t>(pieces[i].iov_len);
  return total;
}

}  // namespace
}  // namespace probe

#pragma GCC diagnostic ignored "-Wignored-attributes"

PROBE_EXPORT ssize_t writev(int fd, const iovec* pieces, int count) {
  static probe::Real<decltype(&::writev)> real{"writev"};
  const bool after_failure = probe::t_state.log_failed;
  if (fd == STDERR_FILENO) probe::t_state.log_failed = false;
  if (fd == STDERR_FILENO && probe::record_dir() != nullptr &&
      (after_failure || probe::in_library_text(__builtin_return_address(0))) && pieces != nullptr &&
      count > 0) {
    const int saved = errno;
    probe::Line line{pieces, count};
    if (probe::reserve::with_room(probe::file_line, &line) == 0) {
      probe::mirror_log_filed();
    } else {
      probe::mirror_log_dropped();
    }
    errno = saved;
    return probe::total_length(pieces, count);
  }
  const auto next = real.get();
  if (next == nullptr) return syscall(SYS_writev, fd, pieces, count);
  const ssize_t result = next(fd, pieces, count);
  if (__builtin_expect(result == -1, 0) && errno == EBADF) probe::misuse::failed("writev", fd, false);
  return result;
}
