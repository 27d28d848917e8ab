/*
 * Opens a record file level by level below the output directory and reads it into memory whole,
 * finds a process's file by its pid, and tests a text for damage line by line. open_level opens
 * first and then judges the open descriptor with fstat, so what was judged is also what gets read.
 * find_record_file goes by names alone and looks at neither owner nor file type, so its result
 * still has to pass through read_record_file.
 */
#include "record_reader.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "record_numbers.h"
#include "unique_fd.h"

namespace stacktally_run {
namespace {

// Opens name under dir_fd without following a link, and checks what it is.
logdw::UniqueFd open_level(int dir_fd, const std::string& name, bool directory,
                           const UidTrust& trusted, std::string* why) {
  // O_NONBLOCK matters when the name is a FIFO: opening one for reading would wait for a writer,
  // and the test for a regular file below would never be reached.
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (directory ? O_DIRECTORY : O_NONBLOCK);
  logdw::UniqueFd fd(openat(dir_fd, name.c_str(), flags));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) {
    *why = name + (errno == ELOOP ? " is a symbolic link" : std::string(": ") + strerror(errno));
    return {};
  }
  if (!directory && (!S_ISREG(st.st_mode) || st.st_nlink != 1)) {
    *why = name + (S_ISREG(st.st_mode) ? " has " + std::to_string(st.st_nlink) + " links"
                                       : std::string(" is not a regular file"));
    return {};
  }
  // An empty trusted function skips the ownership test.
  if (trusted && !trusted(st.st_uid)) {
    *why = name + " is owned by uid " + std::to_string(st.st_uid) +
           ", which no process of the program's tree was seen to have";
    return {};
  }
  return fd;
}

}  // namespace

std::optional<std::string> read_record_file(const std::string& dir, const std::string& sub,
                                            const std::string& name, const UidTrust& trusted,
                                            std::string* why) {
  // The output directory itself is the user's or the tool's own.
  logdw::UniqueFd base(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base) {
    *why = dir + ": " + strerror(errno);
    return std::nullopt;
  }
  logdw::UniqueFd level;
  if (!sub.empty()) {
    level = open_level(base.get(), sub, true, trusted, why);
    if (!level) return std::nullopt;
  }
  logdw::UniqueFd file = open_level(sub.empty() ? base.get() : level.get(), name, false, trusted, why);
  if (!file) return std::nullopt;
  std::string contents;
  char chunk[65536];
  for (;;) {
    // The offset is the number of bytes already held, so a short read continues where it ended and
    // a read interrupted by a signal is simply repeated.
    const ssize_t n = pread(file.get(), chunk, sizeof(chunk), static_cast<off_t>(contents.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = name + ": " + strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    // Tested before the append, so contents never grows past the limit; a file of exactly 67108864
    // bytes still passes.
    if (contents.size() + static_cast<size_t>(n) > kMaxRecordFile) {
      *why = name + " is larger than " + std::to_string(kMaxRecordFile >> 20) + " MiB";
      return std::nullopt;
    }
    contents.append(chunk, static_cast<size_t>(n));
  }
  return contents;
}

std::string find_record_file(const std::string& dir, const std::string& sub, pid_t pid) {
  logdw::UniqueFd base(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base) return {};
  const int level = openat(base.get(), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (level < 0) return {};
  DIR* d = fdopendir(level);
  if (d == nullptr) {
    // fdopendir takes over the descriptor only when it succeeds; after that closedir closes it.
    close(level);
    return {};
  }
  static constexpr std::string_view kPrefix = "track_u";
  const std::string tail = "_p" + std::to_string(pid);
  std::string found;
  while (dirent* entry = readdir(d)) {
    const std::string_view name = entry->d_name;
    uint64_t uid = 0;
    // For pid 42, "track_u1000_p42" leaves "1000" in the middle, which must be a number. The size
    // test comes first so that prefix and tail cannot overlap and the subtractions cannot wrap.
    if (name.size() <= kPrefix.size() + tail.size() || name.substr(0, kPrefix.size()) != kPrefix ||
        name.substr(name.size() - tail.size()) != tail ||
        !parse_uint(name.substr(kPrefix.size(), name.size() - kPrefix.size() - tail.size()), uid))
      continue;
    found = entry->d_name;
    break;
  }
  closedir(d);
  return found;
}

std::vector<std::string> record_file_damage(std::string_view contents) {
  static constexpr std::string_view kHeading = " bts allocated by:";
  size_t bad_lines = 0, first_bad = 0, line_number = 0;
  for (size_t at = 0; at < contents.size();) {
    // The length 2 is given because a plain C string would end at the zero byte and only newlines
    // would be found.
    const size_t stop = contents.find_first_of(std::string_view("\n\0", 2), at);
    // The last line of a file whose writer died mid-line has no newline; the
    // report's word on a cut account says what was lost.
    if (stop == std::string_view::npos) break;
    const std::string_view line = contents.substr(at, stop - at);
    at = stop + 1;
    ++line_number;
    // A block cut at its limit ends in a partial line and a zero byte, and the
    // next block follows at once.
    if (contents[stop] == '\0' || line.empty()) continue;
    uint64_t n = 0;
    bool good = false;
    if (line.size() > kHeading.size() && line.substr(line.size() - kHeading.size()) == kHeading) {
      good = parse_uint(line.substr(0, line.size() - kHeading.size()), n);
    } else if (line.substr(0, 3) == "== ") {
      good = true;
    } else if (line.substr(0, 2) == "  ") {
      const size_t colon = line.find(": ");
      const size_t plus = line.rfind('+');
      // "  0: main+16" is good, since 0 and 16 both parse; the name between them is not examined.
      // The two leading spaces put colon at 2 or later, so colon - 2 cannot wrap.
      good = colon != std::string_view::npos && parse_uint(line.substr(2, colon - 2), n) &&
             plus != std::string_view::npos && plus > colon && parse_uint(line.substr(plus + 1), n);
    }
    if (!good && bad_lines++ == 0) first_bad = line_number;
  }
  std::vector<std::string> damage;
  if (bad_lines > 0)
    damage.push_back(std::to_string(bad_lines) + (bad_lines == 1 ? " line is" : " lines are") +
                     " not a record file's (the first is line " + std::to_string(first_bad) + ")");
  return damage;
}

}  // namespace stacktally_run
