/*
 * Finds files relative to the running binary through /proc/self/exe, so the result depends on
 * neither the working directory nor argv[0].
 */
#include "installed.h"

#include <limits.h>
#include <unistd.h>

namespace stacktally_run {

std::string beside_this_binary(const std::string& relative) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return {};
  const std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/')) + "/" + relative;
}

}  // namespace stacktally_run
