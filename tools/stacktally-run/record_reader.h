// Reading what the probes leave in the output directory. As root that
// directory is writable by every uid, so a name there proves nothing: each
// level is opened relative to the one above with O_NOFOLLOW (a planted link is
// refused, not followed), a dump's directory and its file must be owned by a
// uid the caller trusts, and the file must be a regular file of one link (a
// hard link to someone else's file is refused). The bytes are read into the
// tool's own memory, at most kMaxRecordFile of them.
#ifndef STACKTALLY_RUN_RECORD_READER_H
#define STACKTALLY_RUN_RECORD_READER_H

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stacktally_run {

inline constexpr size_t kMaxRecordFile = 64u << 20;

using UidTrust = std::function<bool(uid_t)>;

// The contents of dir/sub/name (sub empty: dir/name). Null with *why set when
// a level is a link, not a directory or file of its own, owned by a uid
// trusted refuses, or cannot be read.
std::optional<std::string> read_record_file(const std::string& dir, const std::string& sub,
                                            const std::string& name, const UidTrust& trusted,
                                            std::string* why);

// The name of pid's record file in dir/sub ("track_u<uid>_p<pid>": the uid is
// the one the process had when it dumped), listed through a descriptor of
// sub opened without following a link; empty when there is none.
std::string find_record_file(const std::string& dir, const std::string& sub, pid_t pid);

// What in a record file's text is not as a dump writes it, one line per
// kind of fault; empty for a sound file. A block cut at its size limit (its
// partial last line ended by a zero byte) is sound.
std::vector<std::string> record_file_damage(std::string_view contents);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_RECORD_READER_H
