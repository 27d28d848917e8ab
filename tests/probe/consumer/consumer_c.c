/* A C program of someone else's that uses an installed stacktally through the
 * C header: the three recording functions and both dumps, checked through the
 * record file that dump_backtraces writes. Exits 0 when all is as expected. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <async_safe/log.h>
#include <stacktally/stacktally_c.h>

/* What dir's record file of this process holds now ("" when there is none). */
static void record_file(const char* dir, char* text, size_t size) {
  char path[512];
  snprintf(path, sizeof(path), "%s/track_u%u_p%d", dir, (unsigned)getuid(), (int)getpid());
  text[0] = '\0';
  int fd = open(path, O_RDONLY);
  if (fd < 0) return;
  ssize_t n = read(fd, text, size - 1);
  text[n > 0 ? n : 0] = '\0';
  close(fd);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int kept = open("/dev/null", O_RDONLY);
  int given_back = open("/dev/null", O_RDONLY);
  add_backtrace(kept);
  add_backtrace(given_back);
  remove_backtrace(given_back);
  close(given_back);
  log_all_backtraces();

  char text[4096];
  dump_backtraces(argv[1]);
  record_file(argv[1], text, sizeof(text));
  if (strstr(text, "1 bts allocated by:") == NULL) {
    fprintf(stderr, "consumer_c: the record file does not hold the one stack:\n%s\n", text);
    return 1;
  }
  clear_backtraces();
  dump_backtraces(argv[1]);
  record_file(argv[1], text, sizeof(text));
  if (strstr(text, "bts allocated by:") != NULL) {
    fprintf(stderr, "consumer_c: a stack survived clear_backtraces:\n%s\n", text);
    return 1;
  }
  close(kept);
  async_safe_format_log(ANDROID_LOG_INFO, "consumer_c", "done %d", 3);
  return 0;
}
