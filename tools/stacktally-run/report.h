// The report of stacktally-run: reading the record files that the probed
// processes write, and rendering them for a person (text) or a program (JSON).
//
// A record file holds one block per group of identical stacks, in the order the
// dump met them:
//   "N bts allocated by:\n" then one "  J: NAME+OFFSET\n" per frame, frame 0
//   innermost. A block of 4096 bytes or more was cut to 4095 bytes and a zero byte.
// Only whole lines count: the partial last line of a cut block is dropped.
//
// The probe's record file goes on with its account of every open descriptor,
// lines that start with "== ":
//   "== account open=T own=O beyond=B complete=C forgotten=F groups=G"
//   "== origin ORIGIN N"            N open descriptors of that origin
//   "== own FD NAME"                one of the probe's or the tracker's own
//   "== group ORIGIN N [PROGRAM]"   a group of another origin, its frames after
//   "== fds G FD FD..."             descriptors of group G, ascending; a long
//                                   list goes on over more such lines
//   "== fd G FD TEXT"               what descriptor FD of group G is, at the dump
//                                   (at most 16 per group); control characters
//                                   and backslashes as \xNN, "..." when cut
//   "== group misuse 0 KIND FD CALL N"  a misused descriptor (see misuses.h),
//                                   its call's frames after; then
//                                   "== group misuse-closed-by 0" and
//                                   "== group misuse-made-by 0" where known
//   "== misuses-dropped N"          misuses past the probe's table, not kept
//   "== end"                        the account is whole
// The blocks before it hold the stacks of the process's own descriptors. G is
// a group's place among the file's groups (the stack blocks, then the "== group"
// lines, from 0), or an origin for its descriptors outside those groups
// ("== fds standard 0 1 2").
//
// Anywhere among the "== " lines, the object file each frame lies in:
//   "== object K PATH"              object K is the file at PATH
//   "== objects B K0 K1 - K3 ..."   frame J of stack block B lies in object KJ,
//                                   "-" where that is not known
// Stack blocks are counted as groups are, in the order they stand, from 0: each
// "N bts allocated by:" block and each "== group" line with its frames. A frame
// beyond the list, or of a block without one, has no known object. The
// probe's mirror keeps each stack's text in the same form, as block 0.
#ifndef STACKTALLY_RUN_REPORT_H
#define STACKTALLY_RUN_REPORT_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stacktally_run {

// A frame's source position, as libdw gives it.
struct SourceLine {
  std::string function;  // the linkage (mangled) name where there is one
  std::string file;      // empty without line information
  int line = 0;          // 0 when unknown
};

struct Frame {
  std::string symbol;  // as recorded (mangled); empty when the frame had no name
  // From the function's start when the frame is named, else from the start of
  // its object's file (the number addr2line -e OBJECT takes for most objects);
  // in memory of no file (a JIT's code), the return address itself.
  uint64_t offset = 0;
  std::string object;  // the file the frame's code lies in; empty when unknown
  // Innermost first: an inlined function before the one it was inlined into,
  // each with its own line. Empty when nothing is known of the source.
  std::vector<SourceLine> source;
  // Code that a JIT generated, named by the runtime's perf map (see
  // script_frames.h): the entry's name as written, and the language when the
  // runtime's naming is known ("JavaScript"). Both empty for native code.
  std::string jit_name = {};
  std::string language = {};
};

// One descriptor of a group and what it is ("/etc/hostname", "AF_INET stream
// socket 127.0.0.1:40112 <-> 127.0.0.1:8080"), as the process saw it when the
// report was made.
struct DescribedFd {
  int fd = -1;
  std::string what;
};

struct Group {
  int count = 0;
  std::vector<Frame> frames;
  bool cut = false;  // the block was cut at 4096 bytes: later frames are lost
  // Where its descriptors came from, as the probe's account names it; empty for
  // the stacks of descriptors the process made itself. "account" and "own"
  // groups carry the account's figures (see Account), not descriptors.
  std::string origin;
  std::string detail;  // the program for "kept-across-exec"
  // The group's descriptors, ascending; empty when the record does not list them.
  std::vector<int> fds;
  // What each of them is, for those the probe could describe (a dump describes
  // only the first few of a long list).
  std::vector<DescribedFd> described;
  // Live reports of an attached process: descriptors more (or fewer) than
  // the same stack held at the previous one.
  bool has_growth = false;
  int growth = 0;
};

// A group of count descriptors, with no stack or descriptor list yet.
inline Group make_group(int count, std::string origin, std::string detail = "") {
  Group group;
  group.count = count;
  group.origin = std::move(origin);
  group.detail = std::move(detail);
  return group;
}

// Parses the contents of a record file. Blocks that do not start with a heading
// are skipped. An account gives one group per origin for the descriptors that
// its stack groups do not hold, so that the counts of all groups but "account"
// and "own" add up to the descriptors the process holds.
std::vector<Group> parse_record_file(std::string_view contents);

// Drops the leading frames of a sanitizer's interceptors (__interceptor_open and
// the like), which stand between the program and the probe in a sanitized build.
void drop_interceptor_frames(std::vector<Group>& groups);

// Orders groups by count, most first; equal counts keep the dump's order.
void sort_by_count(std::vector<Group>& groups);

// The demangled form of a symbol, or the symbol itself when it is not a mangled
// C++ name; "??" for a frame without a name.
std::string display_name(const std::string& symbol);

// Whether the report shows a group of this origin by default: the
// descriptors the process made itself or handed on across an exec; standard
// ones, inherited ones and those held from the parent are summed up in one line.
bool shown_by_default(const std::string& origin);

// The account's figures, when the record file has one.
struct Account {
  bool present = false;
  bool whole = false;     // it ran to its end line
  bool complete = false;  // the probe read the whole descriptor table
  int open = 0;           // every open descriptor but the probe's own
  int beyond = 0;         // of those, the numbers past the tracker's table
  int forgotten = 0;      // records of descriptors closed unseen, dropped
  std::vector<std::pair<int, std::string>> own;  // number, whose
};

// Descriptors that a suppression entry took out of a process's report.
struct Suppressed {
  std::string name;  // the entry's
  int descriptors = 0;
  int groups = 0;
};

// A descriptor number used after it was closed, or never had (see misuses.h).
struct Misuse {
  std::string kind;  // closed-twice, use-after-close, never-made, invalid
  int fd = -1;
  std::string call;  // the call the kernel refused
  int count = 1;     // the same call from the same stack on the same number
  std::vector<Frame> frames;     // the misusing call's stack
  bool closed_known = false;     // closed_by holds the closer's stack
  std::vector<Frame> closed_by;
  bool made_known = false;
  std::vector<Frame> made_by;
  bool made_inherited = false;  // open when the process started: no stack of its own
};

struct Process {
  pid_t pid = 0;
  std::string command;      // what ran as this process, when known
  std::vector<std::string> argv;  // the same, word by word; empty when not known
  std::string record_file;  // empty when it wrote none
  std::vector<Group> groups;  // sorted
  std::string note;         // why there is no record file, when there is none
  // What the probe could not do for it (a mirror without room, log records
  // that missed the receiver), one sentence each.
  std::vector<std::string> remarks;
  // The groups come from the probe's mirror, read after the process ended (it
  // left no dump) or while it runs, rather than from a record file.
  bool from_mirror = false;
  // The groups come from the kernel's events while the tool was attached to
  // the running process (stacktally-run -p), checked against /proc.
  bool attached = false;
  // When its descriptors were described (its dump, or a live report), and until
  // when it held them at least (its dump, for a process that has ended since),
  // in nanoseconds of the real-time clock; 0 where not known. A pipe's other
  // end is named as held by it only for descriptions made by then.
  int64_t described_ns = 0;
  int64_t held_until_ns = 0;
  bool still_running = false;  // when the final report was made
  // An image that an exec replaced under the probe: what it kept open is the
  // next image's section's, so it has nothing of its own to count.
  bool replaced_by_exec = false;
  // Live reports: descriptors more (or fewer) than at the previous one.
  bool has_growth = false;
  int growth = 0;
  std::vector<Suppressed> suppressed;  // by entry, in the order first met
  std::vector<Misuse> misuses;  // in the order the probe met them
  // What suppression entries naming misuses took: groups counts the misuses.
  std::vector<Suppressed> suppressed_misuses;
  // What in its record file or mirror region was not as the probe writes it:
  // the program (or someone) cut or scribbled over it.
  std::vector<std::string> damage;
  // The descriptors the report shows: every group's unless show_all is false,
  // then only those shown by default.
  int descriptors(bool show_all = false) const;
  // The descriptors of one origin.
  int count_of(const std::string& origin) const;
  Account account() const;
};

struct Report {
  std::string program;
  std::string when;  // "exit" or "signal"
  std::string record_dir;
  std::string log_file;  // empty when the records went to standard error
  std::vector<Process> processes;
  // Set on the final report only.
  bool finished = false;
  // A live report after the program itself ended (what it started still runs):
  // how it ended, in the exit_status and term_signal below.
  bool program_ended = false;
  int exit_status = 0;
  int term_signal = 0;  // nonzero when the program was killed by a signal
  // Show standard and inherited descriptors and those held from the parent
  // as groups of their own, not in one line.
  bool show_all = false;
  std::vector<std::string> argv;  // the program's command line, word by word
  int processes_left_out = 0;     // by --only, --ignore or --no-children
  bool gen_suppressions = false;  // each group's suppression entry beside it
  // Attached to running processes rather than running a program: what the
  // heading says instead of how the program ended, and the events the
  // kernel could not keep.
  std::string attach_summary;
  uint64_t events_lost = 0;
};

std::string render_text(const Report& report, size_t top);
std::string render_json(const Report& report, size_t top);  // one line, '\n' last

// The record files in dir of every uid (a process may have changed its own),
// pid ascending. A file that a run rewrote is told
// from one an earlier run left by its inode and modification time.
struct RecordFile {
  pid_t pid;
  std::string path;
  ino_t inode;
  int64_t mtime_ns;
  bool same_as(const RecordFile& other) const {
    return path == other.path && inode == other.inode && mtime_ns == other.mtime_ns;
  }
};
std::vector<RecordFile> list_record_files(const std::string& dir);

// The text as the inside of a JSON string, always valid UTF-8: a byte that is
// not part of a well-formed UTF-8 sequence becomes \udcXX (XX the byte, 80 to
// ff), the lone surrogate that Python's "surrogateescape" decodes back to it.
std::string json_escape(std::string_view text);

// The groups a report lists for a process: the descriptors it made itself,
// and with show_all the standard, inherited and parent's ones too.
std::vector<const Group*> listed_groups(const Process& process, bool show_all);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_REPORT_H
