// Suppressions: groups a user has judged and wants out of the report, in a
// format that valgrind and LeakSanitizer users know.
//
//   # a comment; blank lines anywhere
//   {
//      make-bad-stdin            the entry's name, reported with what it took
//      stacktally:fd             optional, as valgrind's "Memcheck:Leak" line
//      fun:get_bad_stdin         frame 0: a function, by glob, demangled or mangled
//      ...                       any number of frames, none included
//      obj:*/libuv.so*           a frame in an object, by glob over its path
//      src:*/config.js:*         a frame by its source, a glob over FILE:LINE
//                                (or FILE where the line is unknown): a
//                                script's file, or a native frame's
//   }
//   leak:uv_loop_init            LeakSanitizer's one-line form: any frame whose
//                                function, object or source file holds the glob
//   {
//      libc-syslog-connection
//      unseen:AF_UNIX datagram socket * <-> /dev/log
//   }                            a descriptor that no stack could be recorded
//                                for (the C library makes it through its own
//                                internal calls), by a glob over what it is;
//                                the entry's only line
//
// An entry in braces matches a stack when its lines match the stack's frames
// one for one from frame 0 on; frames after the last line need not match.
// Globs know '*' (any run of characters, '/' included) and '?' (any one);
// every other character, '[' too, is itself, since demangled names hold
// brackets.
#ifndef STACKTALLY_RUN_SUPPRESSIONS_H
#define STACKTALLY_RUN_SUPPRESSIONS_H

#include <string>
#include <string_view>
#include <vector>

#include "report.h"

namespace stacktally_run {

bool glob_match(std::string_view pattern, std::string_view text);

struct SuppressionFrame {
  enum Kind { kFunction, kObject, kSource, kAnyFrames, kAnywhere, kUnseen } kind;
  std::string glob;
};

struct Suppression {
  std::string name;
  std::vector<SuppressionFrame> frames;
};

// Parses one file's text. False with error set to "FILE:LINE: what is wrong".
bool parse_suppressions(std::string_view text, const std::string& file,
                        std::vector<Suppression>& out, std::string& error);
// Reads and parses path; a file that cannot be read is an error too.
bool load_suppressions(const std::string& path, std::vector<Suppression>& out,
                       std::string& error);

bool suppression_matches(const Suppression& entry, const std::vector<Frame>& frames);

// Moves each group of the process's own doing (see shown_by_default) that an
// entry matches out of its groups and into its suppressed list, the first
// matching entry taking it; and each described descriptor of an "unseen"
// group that an unseen: entry matches out of that group.
void apply_suppressions(const std::vector<Suppression>& entries, Process& process);

// An entry that matches exactly this group's stack, ready to paste into a file.
std::string suppression_entry(const Group& group, const std::string& name);
// The name such an entry gets: the program and the group's frame 0.
std::string suppression_name(const Process& process, size_t group_number);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_SUPPRESSIONS_H
