// Unwinds the stack snapshots that the kernel takes of an attached process,
// afterwards and from outside it: the objects' call-frame tables through
// libdw, the stack words from the snapshot alone (nothing is read from the
// process, which has moved on since).
#ifndef STACKTALLY_RUN_ATTACH_UNWIND_H
#define STACKTALLY_RUN_ATTACH_UNWIND_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "attach_events.h"
#include "report.h"

struct Dwfl;
struct Dwfl_Thread;
struct Dwfl_Frame;

namespace stacktally_run::attach {

// One mapping of /proc/PID/maps that holds code or data of a file.
struct Mapping {
  uint64_t start = 0, end = 0, offset = 0;
  std::string path;
};
// Parses the text of /proc/PID/maps; anonymous mappings are left out, the
// kernel's named ones ("[vdso]") kept.
std::vector<Mapping> parse_maps(const std::string& text);

class SnapshotUnwinder {
 public:
  explicit SnapshotUnwinder(pid_t pid) : pid_(pid) {}
  ~SnapshotUnwinder();
  SnapshotUnwinder(const SnapshotUnwinder&) = delete;
  SnapshotUnwinder& operator=(const SnapshotUnwinder&) = delete;

  // The frames of the sample's thread, innermost first, at most max_frames:
  // each with its object and the offset in that object's file (the form of
  // a nameless recorded frame), or its address with no object where no file
  // holds the code (JIT code). The first frame is the instruction after the
  // system call.
  std::vector<Frame> unwind(const Sample& sample, size_t max_frames);

  // The objects changed (an exec): read them again at the next unwind.
  void forget() { stale_ = true; }

 private:
  bool load();
  static bool memory_read(Dwfl*, uint64_t addr, uint64_t* result, void* arg);
  static bool set_initial_registers(::Dwfl_Thread* thread, void* arg);
  static int on_frame(::Dwfl_Frame* frame, void* arg);
  Frame frame_at(uint64_t pc) const;

  pid_t pid_;
  Dwfl* dwfl_ = nullptr;
  bool stale_ = true;
  std::vector<Mapping> maps_;
  const Sample* sample_ = nullptr;
  std::vector<uint64_t> pcs_;
  size_t max_frames_ = 0;
  std::chrono::steady_clock::time_point loaded_at_{};
};

}  // namespace stacktally_run::attach

#endif  // STACKTALLY_RUN_ATTACH_UNWIND_H
