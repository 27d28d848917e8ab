// A name in the output directory, which any process of the tree (or, as root,
// any user) may make: one taken for a dump directory must be exactly the name
// the probe would give that pid, image, dump and program, so that nothing
// else (a "..", a slash, a hidden or cut name) is ever read as one.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dump_dirs.h"

using namespace stacktally_run;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  pid_t pid = 0;
  unsigned image = 0, dump = 0;
  if (parse_dump_directory(name, pid, image, dump)) {
    if (pid <= 0) std::abort();
    const size_t dot = name.find('.', name.find('.', name.find('.') + 1) + 1);
    Image made;
    made.name = "p" + std::to_string(pid) + "." + std::to_string(image);
    made.argv = {name.substr(dot + 1)};
    if (dump_directory_of(made, dump) != name) std::abort();
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) std::abort();
  }
  // Whatever program a header names, its directory parses back to it.
  Image any;
  any.name = "p7.2";
  any.argv = {name};
  const std::string made = dump_directory_of(any, 5);
  if (!parse_dump_directory(made, pid, image, dump) || pid != 7 || image != 2 || dump != 5) std::abort();
  if (made.size() > 8 + 40) std::abort();
  return 0;
}
