// Frames of code that a JIT generated (node's JavaScript, and any runtime that
// writes a perf map), named in the program's own language.
//
// Such code lies in anonymous memory, where the unwinder records a frame's
// absolute address; the runtime describes its code in /tmp/perf-PID.map, which
// it never removes, so the map is read when the report is made, after the
// process has ended. node writes one only when asked, and without
// --interpreted-frames-native-stack every interpreted function shares one
// builtin trampoline: the wrapper adds both options to NODE_OPTIONS for every
// process of the tree, and removes the maps they made once the report is out.
#ifndef STACKTALLY_RUN_SCRIPT_FRAMES_H
#define STACKTALLY_RUN_SCRIPT_FRAMES_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "report.h"

namespace stacktally_run {

// The environment with NODE_OPTIONS asking node for its perf map and a frame
// of its own per interpreted function, keeping what the user had there (an
// option already given is not repeated). Sets user_asked when the user's own
// NODE_OPTIONS already asked for a perf map: the maps are then the user's.
void add_script_frame_options(std::vector<std::string>& env, bool& user_asked);

// Whether a frame lies outside every object: no symbol and no file, so that
// its offset is the absolute address of its return.
bool outside_every_object(const Frame& frame);

// The short tag that marks a JIT's frame in text ("JS", "py", "jit"); empty
// for native code.
std::string script_tag(const Frame& frame);

class ScriptFrames {
 public:
  explicit ScriptFrames(std::string map_dir = "/tmp") : map_dir_(std::move(map_dir)) {}

  // Before the program starts: a map last written before this moment is not
  // the run's, neither to read (an earlier process of the same pid wrote it)
  // nor ever to remove. Only the maps of the tree's pids are ever looked at,
  // so nothing is listed: a shared /tmp may hold tens of thousands of
  // entries. made_by_us: the run added the options that make maps.
  void note_start(bool made_by_us);

  // Names the frames outside every object through the process's perf map.
  void resolve(Process& process);

  // The map's own descriptor, which V8 keeps open to the end, is the run's
  // doing, not the program's: where the run's options made the map, it moves
  // from the process's groups to the probe's own, which are not counted.
  void leave_out_map_descriptor(Process& process) const;

  // A process image of the tree, whose map the run may have made.
  void saw(pid_t pid, uid_t uid, const std::vector<std::string>& argv);

  // Removes each map that the run's own options made: new since the start, a
  // regular file of the process's uid, written by V8, for a process that did
  // not ask for one on its command line. Returns the paths removed.
  std::vector<std::string> remove_made();

  std::string map_path(pid_t pid) const;

 private:
  struct Seen {
    uid_t uid;
    std::vector<std::string> argv;
  };
  // Whether the map was written since the run started.
  bool written_in_run(const struct stat& st) const;

  std::string map_dir_;
  bool made_by_us_ = false;
  // On the clock the kernel stamps files with; 0 until note_start, so that a
  // run that never calls it (attaching to a running process) reads every map.
  int64_t started_ns_ = 0;
  std::map<pid_t, Seen> seen_;
};

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_SCRIPT_FRAMES_H
