#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "probe_remarks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view contents(reinterpret_cast<const char*>(data), size);
  // Each remark is the rest of one whole "== note " line: a line of the input,
  // without its newline.
  for (const std::string& remark : stacktally_run::remarks_in_record(contents)) {
    if (remark.find('\n') != std::string::npos) std::abort();
    if (contents.find("== note " + remark + "\n") == std::string_view::npos) std::abort();
  }
  return 0;
}
