// What the probe could not do for a process, said in its section: the mirror
// it ran without or that lacked room, the exit dump whose record file could
// not be written, the library's log records that missed the receiver.
#ifndef STACKTALLY_RUN_PROBE_REMARKS_H
#define STACKTALLY_RUN_PROBE_REMARKS_H

#include <string>
#include <string_view>
#include <vector>

#include "mirror_reader.h"

namespace stacktally_run {

// From the image's mirror; dir is the record directory, where the log records
// that missed the receiver were filed.
std::vector<std::string> remarks_of(const Image& image, const std::string& dir);
// The "== note" lines of a record file.
std::vector<std::string> remarks_in_record(std::string_view contents);
// The files of log records that missed the receiver, in dir.
std::vector<std::string> unsent_log_files(const std::string& dir);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_PROBE_REMARKS_H
