// A datagram on the tool's log socket, from whatever process sent it:
// decoded, and a record's parts must account for every byte.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "logcat.h"
#include "record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string reason;
  const std::optional<logdw::Record> record = logdw::decode(data, size, &reason);
  if (!record) {
    if (reason.empty()) std::abort();
    return 0;
  }
  if (logdw::kHeaderSize + 1 + record->tag.size() + 1 + record->message.size() + 1 != size) std::abort();
  if (record->nanoseconds > 999'999'999 || record->bytes.size() != size) std::abort();
  (void)logdw::format_threadtime(*record);
  (void)logdw::priority_letter(record->priority);
  return 0;
}
