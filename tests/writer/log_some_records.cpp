// A program that logs a few known records, for the listener tool's test.
#include <async_safe/log.h>

#include <cstdio>

int main() {
  std::printf("log-some-records: plain stdout\n");
  std::fflush(stdout);
  async_safe_write_log(ANDROID_LOG_INFO, "stacktally", "stacktally initialized");
  async_safe_format_log(ANDROID_LOG_ERROR, "stacktally", "%s\n%s", "two", "lines");
  async_safe_fatal_no_abort("fatal %d", 42);
  return 3;
}
