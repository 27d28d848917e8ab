/*
 * Turns a sampled register set and stack copy into frames, each a file and an offset in it. unwind
 * loads the process's mappings and libdw's view of its objects at first use or after forget, then
 * lets libdw walk the thread. libdw calls back for registers and stack words, both taken from
 * sample_, and on_frame gathers the addresses in pcs_, which frame_at looks up in maps_. sample_
 * is set only during a walk, so the callbacks must not run outside one.
 */
#include "attach_unwind.h"

#include <elfutils/libdwfl.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

namespace stacktally_run::attach {
namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Ends the listing of threads at once; the walk names its thread by tid and goes through
// get_thread.
pid_t next_thread(Dwfl*, void*, void**) { return 0; }

// Hands on the SnapshotUnwinder given to dwfl_attach_state, so that set_initial_registers receives
// it as its argument.
bool get_thread(Dwfl*, pid_t, void* dwfl_arg, void** thread_arg) {
  *thread_arg = dwfl_arg;
  return true;
}

const Dwfl_Callbacks kCallbacks = {
    dwfl_linux_proc_find_elf,
    dwfl_standard_find_debuginfo,
    nullptr,
    nullptr,
};

}  // namespace

std::vector<Mapping> parse_maps(const std::string& text) {
  std::vector<Mapping> maps;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // start-end perms offset dev inode path
    Mapping m;
    char perms[8] = {};
    unsigned long long start = 0, end = 0, offset = 0, inode = 0;
    unsigned major = 0, minor = 0;
    int path_at = 0;
    // %n is not counted in the result, so a full line gives 7. It stores where the path starts,
    // and taking the rest of the line from there keeps spaces in the path. An anonymous mapping
    // has nothing at that place and is skipped below.
    if (sscanf(line.c_str(), "%llx-%llx %7s %llx %x:%x %llu %n", &start, &end, perms, &offset,
               &major, &minor, &inode, &path_at) < 7)
      continue;
    if (path_at <= 0 || static_cast<size_t>(path_at) >= line.size()) continue;
    m.start = start;
    m.end = end;
    m.offset = offset;
    m.path = line.substr(static_cast<size_t>(path_at));
    if (m.path.empty() || (m.path[0] != '/' && m.path != "[vdso]")) continue;
    maps.push_back(std::move(m));
  }
  return maps;
}

SnapshotUnwinder::~SnapshotUnwinder() {
  if (dwfl_ != nullptr) dwfl_end(dwfl_);
}

bool SnapshotUnwinder::load() {
  if (dwfl_ != nullptr) dwfl_end(dwfl_);
  dwfl_ = nullptr;
  maps_ = parse_maps(read_all("/proc/" + std::to_string(pid_) + "/maps"));
  // Cleared before anything can fail, so a failed load is not repeated for each sample. The maps
  // are already read by then, and frame_at can still name the one frame that unwind falls back to.
  stale_ = false;
  loaded_at_ = std::chrono::steady_clock::now();
  Dwfl* dwfl = dwfl_begin(&kCallbacks);
  if (dwfl == nullptr) return false;
  dwfl_report_begin(dwfl);
  if (dwfl_linux_proc_report(dwfl, pid_) != 0 || dwfl_report_end(dwfl, nullptr, nullptr) != 0) {
    dwfl_end(dwfl);
    return false;
  }
  // Static because libdw keeps the pointer to this table. It also keeps this, so the unwinder must
  // stay at its address while dwfl_ is open.
  static const Dwfl_Thread_Callbacks kThreads = {
      next_thread, get_thread,
      [](Dwfl* d, Dwarf_Addr addr, Dwarf_Word* result, void* arg) {
        return SnapshotUnwinder::memory_read(d, addr, result, arg);
      },
      [](Dwfl_Thread* thread, void* arg) {
        return SnapshotUnwinder::set_initial_registers(thread, arg);
      },
      nullptr, nullptr};
  if (!dwfl_attach_state(dwfl, nullptr, pid_, &kThreads, this)) {
    dwfl_end(dwfl);
    return false;
  }
  dwfl_ = dwfl;
  return true;
}

bool SnapshotUnwinder::memory_read(Dwfl*, uint64_t addr, uint64_t* result, void* arg) {
  const auto* self = static_cast<const SnapshotUnwinder*>(arg);
  const Sample& s = *self->sample_;
  // In a copy of 32768 bytes the last whole word starts at offset 32760. A read beyond the copy
  // fails, which ends the walk there with the frames found so far.
  if (addr < s.stack_base || addr - s.stack_base + sizeof(uint64_t) > s.stack.size()) return false;
  memcpy(result, s.stack.data() + (addr - s.stack_base), sizeof(uint64_t));
  return true;
}

bool SnapshotUnwinder::set_initial_registers(Dwfl_Thread* thread, void* arg) {
  const auto* self = static_cast<const SnapshotUnwinder*>(arg);
  Dwarf_Word regs[kUnwindRegisters];
  // The index in the sample is passed on as the DWARF register number, starting at 0.
  for (int i = 0; i < kUnwindRegisters; ++i) regs[i] = self->sample_->regs[i];
  return dwfl_thread_state_registers(thread, 0, kUnwindRegisters, regs);
}

int SnapshotUnwinder::on_frame(Dwfl_Frame* frame, void* arg) {
  auto* self = static_cast<SnapshotUnwinder*>(arg);
  Dwarf_Addr pc = 0;
  bool activation = false;
  if (!dwfl_frame_pc(frame, &pc, &activation) || pc == 0) return DWARF_CB_ABORT;
  self->pcs_.push_back(pc);
  // Aborting at the limit loses nothing: the addresses gathered so far stay in pcs_.
  return self->pcs_.size() < self->max_frames_ ? DWARF_CB_OK : DWARF_CB_ABORT;
}

Frame SnapshotUnwinder::frame_at(uint64_t pc) const {
  Frame frame;
  // The byte before a return address is the call; the file holding it names
  // the frame even where the call ends its mapping.
  const uint64_t at = pc - 1;
  for (const Mapping& m : maps_) {
    if (at < m.start || at >= m.end) continue;
    frame.object = m.path;
    // A mapping that starts at 0x7f0000001000 with file offset 0x1000 turns pc 0x7f0000001234 into
    // 0x1234.
    frame.offset = pc - m.start + m.offset;
    return frame;
  }
  frame.offset = pc;
  return frame;
}

std::vector<Frame> SnapshotUnwinder::unwind(const Sample& sample, size_t max_frames) {
  std::vector<Frame> frames;
  if (max_frames == 0) return frames;
  if (stale_ && !load()) {
    frames.push_back(frame_at(sample.regs[kDwarfIp]));
    return frames;
  }
  auto walk = [&] {
    sample_ = &sample;
    max_frames_ = max_frames;
    pcs_.clear();
    if (dwfl_ != nullptr) dwfl_getthread_frames(dwfl_, sample.tid, on_frame, this);
    sample_ = nullptr;
    // Whatever the walk yields, even without libdw, the result has at least the sampled
    // instruction pointer.
    if (pcs_.empty()) pcs_.push_back(sample.regs[kDwarfIp]);
  };
  walk();
  // A pc in no known object may lie in code loaded since (dlopen): the maps
  // are read again, at most twice a second, since JIT code is in none.
  bool unknown = false;
  for (uint64_t pc : pcs_) unknown = unknown || frame_at(pc).object.empty();
  const auto now = std::chrono::steady_clock::now();
  if (unknown && now - loaded_at_ > std::chrono::milliseconds(500)) {
    const size_t before = maps_.size();
    // libdw may have stopped early for want of the new object's tables, so the walk is repeated if
    // the number of mappings changed.
    if (load() && maps_.size() != before) walk();
  }
  for (uint64_t pc : pcs_) frames.push_back(frame_at(pc));
  return frames;
}

}  // namespace stacktally_run::attach
