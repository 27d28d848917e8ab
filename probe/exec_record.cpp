/*
 * Reads the text of an exec record, line by line, into a Record and a map from descriptor number
 * to stack group. Each "group" line opens a group, and the frame, object and "fds" lines after it
 * belong to that group. Groups and paths are appended to what the Record already holds, so several
 * texts can be gathered into one. Paths are copied, but frame text is kept as pointers into the
 * input, which must outlive the Record's use.
 */
#include "exec_record.h"

#include <string.h>

namespace probe::exec_record {
namespace {

int parse_int(const char*& p, const char* end) {
  while (p < end && *p == ' ') ++p;
  // No digit gives -1, which is also how the loops over a list of numbers find its end.
  if (p >= end || *p < '0' || *p > '9') return -1;
  long v = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    if (v > 0x7fffffff) return -1;
  }
  return static_cast<int>(v);
}

// The copy of a path + 1, made on first sight; 0 when it does not fit or is no
// path (a NUL inside would name another object, or none, in the next record).
uint8_t path_copy(Record& record, const char* path, size_t length) {
  if (length == 0 || length >= kPath || memchr(path, '\0', length) != nullptr) return 0;
  // The test for the NUL tells a whole match from a prefix: "/lib/a" must not match a stored
  // "/lib/ab".
  for (uint32_t i = 0; i < record.path_count; ++i)
    if (strncmp(record.paths[i], path, length) == 0 && record.paths[i][length] == '\0')
      return static_cast<uint8_t>(i + 1);
  if (record.path_count == kObjects) return 0;
  memcpy(record.paths[record.path_count], path, length);
  record.paths[record.path_count][length] = '\0';
  return static_cast<uint8_t>(++record.path_count);
}

}  // namespace

void parse(Record& record, const char* p, const char* const end, uint8_t* group_of, uint8_t mark,
           const Stamps* stamps) {
  int group = -1;
  while (p < end) {
    const char* line_end = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    // Without its newline a number or path may be cut short, so the line is dropped.
    if (line_end == nullptr) break;  // a cut last line
    const size_t n = static_cast<size_t>(line_end - p);
    if (mark == 0 && n > 10 && memcmp(p, "exec into ", 10) == 0) {
      const size_t copy = n - 10 < sizeof(record.program) - 1 ? n - 10 : sizeof(record.program) - 1;
      memcpy(record.program, p + 10, copy);
      record.program[copy] = '\0';
    } else if (n == 5 && memcmp(p, "group", 5) == 0) {
      // Ends the whole parse, since later lines would otherwise be credited to the previous group.
      if (record.groups == kMaxGroups) break;
      group = static_cast<int>(record.groups++);
      memset(record.object_of[group], 0, sizeof(record.object_of[group]));
      memset(record.path_of[group], 0, sizeof(record.path_of[group]));
      record.frames[group] = line_end + 1;
      record.frames_length[group] = 0;
      record.text_length[group] = 0;
      record.frame_count[group] = 0;
    } else if (group >= 0 && n > 2 && p[0] == ' ' && p[1] == ' ') {
      // Measured from the group's start, so frames_length ends at the last frame line, while
      // text_length grows on over the object lines.
      record.frames_length[group] = static_cast<size_t>(line_end + 1 - record.frames[group]);
      record.text_length[group] = record.frames_length[group];
      ++record.frame_count[group];
    } else if (group >= 0 && n > 11 && memcmp(p, "== objects ", 11) == 0) {
      const char* q = p + 11;
      parse_int(q, line_end);  // the block: the group itself
      for (uint32_t j = 0; j < stacktally::kMaxFrames && q < line_end; ++j) {
        while (q < line_end && *q == ' ') ++q;
        if (q < line_end && *q == '-') {
          ++q;
          continue;
        }
        const int k = parse_int(q, line_end);
        if (k < 0) break;
        // Stored plus one, as 0 means no object: "== objects 0 2 - 1" gives 3, 0, 2 for the first
        // three frames.
        if (static_cast<size_t>(k) < stacktally::kMaxFrames) record.object_of[group][j] = static_cast<uint8_t>(k + 1);
      }
      record.text_length[group] = static_cast<size_t>(line_end + 1 - record.frames[group]);
    } else if (group >= 0 && n > 10 && memcmp(p, "== object ", 10) == 0) {
      const char* q = p + 10;
      const int k = parse_int(q, line_end);
      if (k >= 0 && static_cast<size_t>(k) < stacktally::kMaxFrames && q < line_end && *q == ' ')
        record.path_of[group][k] = path_copy(record, q + 1, static_cast<size_t>(line_end - q - 1));
      record.text_length[group] = static_cast<size_t>(line_end + 1 - record.frames[group]);
    } else if (group >= 0 && n > 4 && memcmp(p, "fds ", 4) == 0) {
      const char* q = p + 4;
      // With a nonzero mark, a number is taken only if its stamp has won by now, so "stamp" lines
      // count only for the "fds" lines after them. In the second group, "fds 3 7" sets entries 3
      // and 7 to 2.
      for (int fd; (fd = parse_int(q, line_end)) >= 0;)
        if (static_cast<size_t>(fd) < kNumbers && (mark == 0 || (stamps != nullptr && stamps->won(fd, mark))))
          group_of[fd] = static_cast<uint8_t>(group + 1);
    } else if (mark != 0 && stamps != nullptr && n > 6 && memcmp(p, "stamp ", 6) == 0) {
      const char* q = p + 6;
      const int fd = parse_int(q, line_end);
      uint64_t at = 0;
      while (q < line_end && *q == ' ') ++q;
      for (; q < line_end && *q >= '0' && *q <= '9'; ++q) at = at * 10 + static_cast<uint64_t>(*q - '0');
      if (fd >= 0) stamps->stamp(fd, at, mark);
    }
    p = line_end + 1;
  }
}

}  // namespace probe::exec_record
