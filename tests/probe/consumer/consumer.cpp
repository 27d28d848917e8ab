// Uses the installed headers and library: records a descriptor, logs the table,
// and formats through the async-safe layer.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <async_safe/log.h>
#include <stacktally/stacktally.h>

int main() {
  int fd = open("/dev/null", O_RDONLY);
  add_backtrace(fd);
  log_all_backtraces();
  remove_backtrace(fd);
  close(fd);
  char line[32];
  async_safe_format_buffer(line, sizeof(line), "consumer %d", 42);
  async_safe_format_log(ANDROID_LOG_INFO, "consumer", "%s", line);
  return strcmp(line, "consumer 42") == 0 ? 0 : 1;
}
