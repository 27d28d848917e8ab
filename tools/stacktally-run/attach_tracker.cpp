/*
 * Keeps a ledger for each process of its descriptors and the call stacks that made them, fed by
 * system call samples and task records. on_sample turns a sample into made, closed or execed, and
 * on_task copies a parent's ledger to its child. A new entry holds its raw sample, which resolve
 * later replaces with an index into stacks_. processes settles identities, compares each live
 * process with its kernel table, resolves what is left and builds the groups. Throughout, pending_
 * must equal the number of Held entries that still have a sample, whichever process owns them.
 */
#include "attach_tracker.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "attach_unwind.h"
#include "proc_describe.h"

namespace stacktally_run::attach {
namespace {

// A stack is kept whole: libdw stops at the outermost frame long before this
// in ordinary programs.
constexpr size_t kMaxFrames = 64;
// Stack copies kept at most before they are unwound (some 32 KiB each).
constexpr size_t kMaxPending = 1024;

class RealView final : public ProcessView {
 public:
  std::optional<std::vector<int>> open_fds(pid_t pid) override { return open_descriptors_of(pid); }
  // stat follows the /proc link to the open file itself. The low 16 bits of the device number are
  // mixed into the top of the inode number, so that equal inodes on two such devices differ. A
  // failed stat gives 0, which the tracker takes as unknown, not as a mismatch.
  uint64_t identity(pid_t pid, int fd) override {
    struct stat st {};
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    if (stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_ino) ^ (static_cast<uint64_t>(st.st_dev) << 48);
  }
  bool read_memory(pid_t pid, uint64_t address, void* to, size_t size) override {
    iovec local{to, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    // The call may copy less than was asked when the range runs into unreadable memory. A short
    // count is a failure, so no caller takes half a pair for a whole one.
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
  }
  // The kernel separates the arguments with NUL bytes. A process that is gone gives an empty list,
  // and on_sample asks again as long as the list is empty.
  std::vector<std::string> command_line(pid_t pid) override {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> words;
    std::string word;
    while (std::getline(in, word, '\0')) words.push_back(word);
    return words;
  }
  std::vector<Frame> unwind(const Sample& sample) override {
    // The unwinder is chosen by the pid in the sample, not by the process whose entry is being
    // resolved: an entry inherited at a fork still carries the parent's sample and is unwound
    // through the parent's objects.
    auto& unwinder = unwinders_[sample.pid];
    if (!unwinder) unwinder = std::make_unique<SnapshotUnwinder>(sample.pid);
    return unwinder->unwind(sample, kMaxFrames);
  }
  void exec_happened(pid_t pid) override {
    // Without an unwinder there is nothing to discard: one made later starts stale and reads the
    // objects at its first use.
    if (auto it = unwinders_.find(pid); it != unwinders_.end()) it->second->forget();
  }

 private:
  std::map<pid_t, std::unique_ptr<SnapshotUnwinder>> unwinders_;
};

// The NUL ends the object's path, which cannot contain one, so a path that ends in digits does not
// run into the offset.
std::string stack_key(const std::vector<Frame>& frames) {
  std::string key;
  for (const Frame& f : frames) key += f.object + '\0' + std::to_string(f.offset) + '\n';
  return key;
}

std::string words(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& w : argv) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The two numbers that pipe() and socketpair() wrote: from the stack copy when
// the array lies in it (a local array, as it mostly is), else from the process.
bool read_pair(ProcessView& view, const Sample& s, uint64_t address, int pair[2]) {
  // Subtractions only: the address is the process's to choose, and a sum
  // near the top of the address space wraps.
  if (address >= s.stack_base && address - s.stack_base <= s.stack.size() &&
      s.stack.size() - (address - s.stack_base) >= 2 * sizeof(int)) {
    // With a copy of 32768 bytes the pair can start at stack_base + 32760 at the latest; one byte
    // further leaves 7 bytes, and the process is asked instead.
    memcpy(pair, s.stack.data() + (address - s.stack_base), 2 * sizeof(int));
    return true;
  }
  return view.read_memory(s.pid, address, pair, 2 * sizeof(int));
}

}  // namespace

ProcessView& proc_view() {
  static RealView view;
  return view;
}

// A pid enters order_ once, when it is first seen, so each pid there has an entry in processes_. A
// std::map keeps references valid across later insertions, which on_task needs while it holds
// parent and child together.
DescriptorTracker::Traced& DescriptorTracker::process(pid_t pid) {
  auto [it, added] = processes_.try_emplace(pid);
  if (added) {
    it->second.pid = pid;
    order_.push_back(pid);
  }
  return it->second;
}

// What is open now goes into before, which has no stacks. A number leaves that set when it is
// closed or made again.
void DescriptorTracker::attached(pid_t pid) {
  Traced& p = process(pid);
  p.by_user = true;
  p.argv = view_.command_line(pid);
  if (auto open = view_.open_fds(pid)) p.before.insert(open->begin(), open->end());
}

// The index is the size of stacks_ before the push, so it names the slot filled next. A stack seen
// before gets its earlier index, which lets processes group by number. Nothing is removed from
// stacks_, so indices stay valid.
int DescriptorTracker::intern(std::vector<Frame> frames) {
  const std::string key = stack_key(frames);
  auto [it, added] = stack_index_.try_emplace(key, static_cast<int>(stacks_.size()));
  if (added) stacks_.push_back(std::move(frames));
  return it->second;
}

void DescriptorTracker::made(Traced& p, int fd, const std::shared_ptr<const Sample>& sample) {
  if (fd < 0) return;
  p.before.erase(fd);
  Held& held = p.made[fd];
  // The number can still have an entry when the close in between was not seen. Its waiting sample
  // is uncounted before the overwrite, or pending_ would drift upwards.
  if (held.pending) --pending_;
  held = Held{-1, sample, "", "", 0};
  unsettled_.emplace_back(p.pid, fd);
  ++pending_;
  // The count is per descriptor, so a pipe adds 2 although its ends share one sample. At 1025 the
  // entries of all processes are resolved, which brings the count back to 0.
  if (pending_ > kMaxPending)
    for (auto& [pid, other] : processes_) resolve(other);
}

void DescriptorTracker::settle() {
  // A descriptor closed since it was listed is skipped, and for a number listed twice the second
  // visit finds the identity already set. One that cannot be read stays 0.
  for (const auto& [pid, fd] : unsettled_) {
    auto p = processes_.find(pid);
    if (p == processes_.end()) continue;
    auto held = p->second.made.find(fd);
    if (held != p->second.made.end() && held->second.identity == 0)
      held->second.identity = view_.identity(pid, fd);
  }
  unsettled_.clear();
}

void DescriptorTracker::resolve(Traced& p) {
  // Descriptors of one call (a pipe's two ends) share one unwind.
  const Sample* last = nullptr;
  int stack = -1;
  for (auto& [fd, held] : p.made) {
    if (!held.pending) continue;
    // The pointer is compared but not followed: the reset below may already have freed the sample.
    // Sharing works for neighbours in number order; otherwise the sample is unwound again and
    // intern folds equal results.
    if (held.pending.get() != last) {
      last = held.pending.get();
      stack = intern(view_.unwind(*held.pending));
    }
    held.stack = stack;
    held.pending.reset();
    --pending_;
  }
}

void DescriptorTracker::closed(Traced& p, int fd) {
  if (auto it = p.made.find(fd); it != p.made.end()) {
    if (it->second.pending) --pending_;
    p.made.erase(it);
  }
  p.before.erase(fd);
}

void DescriptorTracker::execed(Traced& p) {
  // What the old image made is unwound through its own objects, which the
  // unwinder still holds until it is told of the exec.
  resolve(p);
  view_.exec_happened(p.pid);
  p.argv = view_.command_line(p.pid);
  const std::string program = p.argv.empty() ? std::string() : p.argv[0];
  // What close-on-exec ended is gone from the table by now.
  std::set<int> open;
  if (auto fds = view_.open_fds(p.pid)) open.insert(fds->begin(), fds->end());
  for (auto it = p.made.begin(); it != p.made.end();) {
    if (open.count(it->first) == 0) {
      it = forget(p, it);
      continue;
    }
    // An inherited entry loses its from-parent origin here, and a second exec overwrites the
    // detail, so it names the latest program.
    it->second.origin = "kept-across-exec";
    it->second.detail = program;
    ++it;
  }
  for (auto it = p.before.begin(); it != p.before.end();)
    it = open.count(*it) == 0 ? p.before.erase(it) : std::next(it);
}

void DescriptorTracker::on_sample(const Sample& s) {
  // A failed call made nothing. A failed close goes on, because EINTR still counts as closed
  // below.
  if (s.ret < 0 && s.nr != SYS_close) return;
  Traced& p = process(s.pid);
  if (p.argv.empty()) p.argv = view_.command_line(s.pid);
  const int a0 = static_cast<int>(s.args[0]);
  std::shared_ptr<const Sample> shared;
  // Copies the sample when first asked and at most once per event. A close thus costs no stack
  // copy, and both ends of a pipe hold the same pointer, which resolve looks for.
  auto sample = [&] {
    if (!shared) shared = std::make_shared<const Sample>(s);
    return shared;
  };
  switch (s.nr) {
#if defined(__x86_64__)
    case SYS_close:
      // Linux ends the descriptor even when close reports EINTR.
      if (s.ret == 0 || s.ret == -EINTR) closed(p, a0);
      return;
    case SYS_close_range: {
      if ((s.args[2] & CLOSE_RANGE_CLOEXEC) != 0) return;  // ended at the next exec
      // The bounds are unsigned and compared in 64 bits: close_range(3, ~0u, 0) gives last =
      // 4294967295, which as an int would be -1 and end both loops at once.
      const uint64_t first = s.args[0] & 0xffffffffu, last = s.args[1] & 0xffffffffu;
      for (auto it = p.made.lower_bound(static_cast<int>(first));
           it != p.made.end() && static_cast<uint64_t>(it->first) <= last;)
        it = forget(p, it);
      for (auto it = p.before.lower_bound(static_cast<int>(first));
           it != p.before.end() && static_cast<uint64_t>(*it) <= last;)
        it = p.before.erase(it);
      return;
    }
    case SYS_execve:
    case SYS_execveat:
      execed(p);
      return;
    case SYS_fcntl:
      // The result of another command, such as the flags from F_GETFL, would be mistaken for a
      // descriptor number.
      if (s.args[1] == F_DUPFD || s.args[1] == F_DUPFD_CLOEXEC) made(p, static_cast<int>(s.ret), sample());
      return;
    case SYS_signalfd:
    case SYS_signalfd4:
      if (a0 >= 0) return;  // a new mask for a descriptor it had
      made(p, static_cast<int>(s.ret), sample());
      return;
    case SYS_pipe:
    case SYS_pipe2:
    case SYS_socketpair: {
      int pair[2];
      // These calls return 0, not a descriptor. The numbers are in the caller's array, the fourth
      // argument of socketpair and the first of the pipe calls.
      const uint64_t address = s.nr == SYS_socketpair ? s.args[3] : s.args[0];
      if (!read_pair(view_, s, address, pair)) return;  // found at the next report, as unseen
      made(p, pair[0], sample());
      made(p, pair[1], sample());
      return;
    }
#endif
    default:
      made(p, static_cast<int>(s.ret), sample());
      return;
  }
}

void DescriptorTracker::on_task(const TaskRecord& t) {
  switch (t.kind) {
    case TaskRecord::kFork: {
      if (t.pid == t.ppid) return;  // a thread: it shares the table
      Traced& parent = process(t.ppid);
      Traced& child = process(t.pid);
      child.parent = t.ppid;
      // A child can report before its fork record arrives (another CPU's
      // buffer): what it made itself stays its own.
      for (const auto& [fd, held] : parent.made) {
        if (child.made.count(fd) != 0) continue;
        Held copy = held;
        copy.origin = "from-parent";
        // The copy shares the parent's sample but is a waiting entry of its own. Uncounted,
        // resolving both would take the unsigned pending_ below zero and wrap it.
        if (copy.pending) ++pending_;
        if (copy.identity == 0) unsettled_.emplace_back(child.pid, fd);
        child.made.emplace(fd, copy);
      }
      child.before.insert(parent.before.begin(), parent.before.end());
      return;
    }
    case TaskRecord::kExit:
      // A differing tid means that one thread ended and the process lives on. An ended process
      // keeps its entries and is no longer compared with /proc.
      if (t.pid == t.tid) process(t.pid).ended = true;
      return;
    case TaskRecord::kExec:
      // The execve's own return is the sample that counts; the record is a
      // second chance when that sample was lost.
      return;
  }
}

void DescriptorTracker::check_against_kernel(Traced& p, std::vector<Group>& extra) {
  const std::optional<std::vector<int>> open = view_.open_fds(p.pid);
  // A table that cannot be read disproves nothing, so the record stands as it is.
  if (!open) return;
  const std::set<int> now(open->begin(), open->end());
  std::vector<int> unseen;
  for (auto it = p.made.begin(); it != p.made.end();) {
    // If 7 was made with identity A and is now open with identity B, it was closed and reused
    // unseen: the entry is dropped and 7 is listed as unseen. With identity 0 the number alone
    // decides.
    const bool same = now.count(it->first) != 0 &&
                      (it->second.identity == 0 || view_.identity(p.pid, it->first) == it->second.identity);
    if (same) {
      ++it;
      continue;
    }
    if (now.count(it->first) != 0) unseen.push_back(it->first);  // reused by an unseen call
    it = forget(p, it);
  }
  for (auto it = p.before.begin(); it != p.before.end();)
    it = now.count(*it) == 0 ? p.before.erase(it) : std::next(it);
  // A reused number is by now in neither made nor before, so without the search it would be listed
  // twice.
  for (int fd : now)
    if (p.made.count(fd) == 0 && p.before.count(fd) == 0 &&
        std::find(unseen.begin(), unseen.end(), fd) == unseen.end())
      unseen.push_back(fd);
  std::sort(unseen.begin(), unseen.end());
  if (!unseen.empty()) {
    Group group = make_group(static_cast<int>(unseen.size()), "unseen-while-attached");
    group.fds = unseen;
    extra.push_back(std::move(group));
  }
}

std::vector<Process> DescriptorTracker::processes(bool finished) {
  settle();
  std::vector<pid_t> order;
  for (pid_t pid : order_)
    if (processes_[pid].by_user) order.push_back(pid);
  for (pid_t pid : order_)
    if (!processes_[pid].by_user) order.push_back(pid);
  std::vector<Process> out;
  for (pid_t pid : order) {
    Traced& p = processes_[pid];
    Process process;
    process.pid = pid;
    process.argv = p.argv;
    process.command = words(p.argv);
    process.attached = true;
    std::vector<Group> extra;
    // Done before resolve, so entries that the kernel no longer has are dropped without the cost
    // of an unwind.
    if (!p.ended) check_against_kernel(p, extra);
    resolve(p);
    // One group per stack and origin, numbers ascending.
    std::map<std::tuple<std::string, std::string, int>, Group> groups;
    // After resolve each entry has a valid index into stacks_. The empty origin sorts first, so
    // what the process made itself leads.
    for (const auto& [fd, held] : p.made) {
      Group& g = groups[{held.origin, held.detail, held.stack}];
      if (g.count == 0) {
        g.origin = held.origin;
        g.detail = held.detail;
        g.frames = stacks_[static_cast<size_t>(held.stack)];
      }
      ++g.count;
      g.fds.push_back(fd);
    }
    for (auto& [key, g] : groups) process.groups.push_back(std::move(g));
    if (!p.before.empty()) {
      Group g = make_group(static_cast<int>(p.before.size()), "before-attach");
      g.fds.assign(p.before.begin(), p.before.end());
      process.groups.push_back(std::move(g));
    }
    for (Group& g : extra) process.groups.push_back(std::move(g));
    // Summed before the account and end groups are added, so it covers the descriptor groups
    // alone.
    int total = 0;
    for (const Group& g : process.groups) total += g.count;
    process.groups.push_back(make_group(total, "account", "complete=1"));
    process.groups.push_back(make_group(0, "end"));
    if (p.ended) {
      process.note = "it ended while attached; what it held when it ended";
    } else if (p.parent != 0) {
      process.note = "started by " + std::to_string(p.parent) + " while attached";
    }
    // Growth is measured between live reports: 5 at the last one and 8 now gives 3, and a new
    // stack counts from 0. The first report stores its counts but marks no growth; a finished one
    // leaves the stored counts alone.
    if (!finished) {
      process.has_growth = p.reported;
      for (Group& g : process.groups) {
        if (g.frames.empty()) continue;
        const std::string key = g.origin + '\0' + stack_key(g.frames);
        auto last = p.last_counts.find(key);
        g.has_growth = p.reported;
        g.growth = g.count - (last == p.last_counts.end() ? 0 : last->second);
      }
      // Cleared, not just updated, so a stack that is gone now counts from 0 if it returns.
      p.last_counts.clear();
      for (const Group& g : process.groups)
        if (!g.frames.empty()) p.last_counts[g.origin + '\0' + stack_key(g.frames)] = g.count;
      process.growth = process.descriptors() - p.last_total;
      p.last_total = process.descriptors();
      p.reported = true;
    }
    out.push_back(std::move(process));
  }
  return out;
}

}  // namespace stacktally_run::attach
