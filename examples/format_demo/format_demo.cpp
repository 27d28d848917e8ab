// Formats a few lines through the library's async-safe engine, the way the
// tracker composes its reports.
#include <async_safe/log.h>

#include <cerrno>
#include <cstdint>

int main() {
  char line[128];
  const int length = async_safe_format_buffer(line, sizeof(line), "  %zu: %s+%llu", size_t{0},
                                              "main", 16ULL);
  async_safe_format_fd(1, "buffer: \"%s\" (%d characters)\n", line, length);
  async_safe_format_fd(1, "%-10s|%08u|%#x|%#b|%p\n", "fields", 42u, 255u, 5u,
                       reinterpret_cast<void*>(uintptr_t{4096}));
  errno = ENOENT;
  async_safe_format_fd(1, "errno %d: %m\n", ENOENT);
  return 0;
}
