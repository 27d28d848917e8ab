// Preloaded after the probe, so its initialiser runs before the probe's: its
// calls reach the probe's interposers before the probe has set anything up.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

extern "C" {
__attribute__((visibility("default"))) int probe_early_result = -100;
}

__attribute__((constructor)) static void open_before_the_probe() {
  int fd = open("/dev/null", O_RDONLY);
  FILE* f = fopen("/dev/null", "r");
  int pair[2];
  bool ok = fd >= 0 && f != nullptr && pipe(pair) == 0;
  if (f != nullptr) fclose(f);
  if (ok) {
    close(pair[0]);
    close(pair[1]);
  }
  // Kept open: made before the probe was ready, so it is not recorded.
  probe_early_result = ok ? fd : -1;
}
