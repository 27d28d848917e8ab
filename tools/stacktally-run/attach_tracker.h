// What each attached process holds, kept from the kernel's reports of its
// descriptor calls: which numbers it made since the attach and the stack of
// each, which it closed, what a forked child holds from its parent and what
// an exec kept. At a report the record is checked against the kernel's table
// in /proc, so that a close the events did not show (a lost event, a
// descriptor received over a socket and closed) never counts.
#ifndef STACKTALLY_RUN_ATTACH_TRACKER_H
#define STACKTALLY_RUN_ATTACH_TRACKER_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "attach_events.h"
#include "report.h"

namespace stacktally_run::attach {

// What the tracker asks of the system about a process; the real one reads
// /proc and the process's memory (without changing it), tests give their own.
class ProcessView {
 public:
  virtual ~ProcessView() = default;
  // The open descriptor numbers, nullopt when the table cannot be read (the
  // process is gone).
  virtual std::optional<std::vector<int>> open_fds(pid_t pid) = 0;
  // The identity of what descriptor fd is now (its inode), 0 when unknown.
  virtual uint64_t identity(pid_t pid, int fd) = 0;
  virtual bool read_memory(pid_t pid, uint64_t address, void* to, size_t size) = 0;
  virtual std::vector<std::string> command_line(pid_t pid) = 0;
  virtual std::vector<Frame> unwind(const Sample& sample) = 0;
  virtual void exec_happened(pid_t pid) = 0;
};

ProcessView& proc_view();

class DescriptorTracker {
 public:
  explicit DescriptorTracker(ProcessView& view) : view_(view) {}

  // A process attached by the user, with what it held at that moment.
  void attached(pid_t pid);
  void on_sample(const Sample& sample);
  void on_task(const TaskRecord& task);
  void on_lost(const Lost& lost) { lost_ += lost.events; }

  // Takes the identity of what was made since the last call and is still
  // open. Called after each batch of events, not at each: the look at the
  // process's table costs the process as much as its call did, and most
  // descriptors of a busy process are closed again within the batch.
  void settle();

  uint64_t lost() const { return lost_; }
  // The processes, those attached first in the order given, then the children
  // they started, each with its groups: the stacks of what it made (or holds
  // from its parent, or kept across an exec) and still holds, and the
  // account of the rest.
  std::vector<Process> processes(bool finished);

 private:
  struct Held {
    int stack = -1;
    // The event that made it, until its stack is unwound: most descriptors
    // are closed again soon, and theirs never need to be.
    std::shared_ptr<const Sample> pending;
    std::string origin;  // "", "from-parent" or "kept-across-exec"
    std::string detail;  // the program exec'd into, for kept-across-exec
    uint64_t identity = 0;
  };
  struct Traced {
    pid_t pid = 0;
    pid_t parent = 0;
    std::vector<std::string> argv;
    std::map<int, Held> made;
    std::set<int> before;  // open at the attach (or the parent's), not closed since
    bool ended = false;
    bool by_user = false;
    std::map<std::string, int> last_counts;  // per group, at the last live report
    bool reported = false;
    int last_total = 0;
  };

  Traced& process(pid_t pid);
  void made(Traced& p, int fd, const std::shared_ptr<const Sample>& sample);
  // Unwinds what is pending: at a report, before an exec changes the
  // objects, and when too many wait.
  void resolve(Traced& p);
  void closed(Traced& p, int fd);
  std::map<int, Held>::iterator forget(Traced& p, std::map<int, Held>::iterator it) {
    if (it->second.pending) --pending_;
    return p.made.erase(it);
  }
  void execed(Traced& p);
  void check_against_kernel(Traced& p, std::vector<Group>& extra);
  int intern(std::vector<Frame> frames);

  ProcessView& view_;
  std::map<pid_t, Traced> processes_;
  std::vector<pid_t> order_;
  std::vector<std::vector<Frame>> stacks_;
  std::map<std::string, int> stack_index_;
  uint64_t lost_ = 0;
  size_t pending_ = 0;
  std::vector<std::pair<pid_t, int>> unsettled_;  // made, identity not yet taken
};

}  // namespace stacktally_run::attach

#endif  // STACKTALLY_RUN_ATTACH_TRACKER_H
