/*
 * Decides whether a pid or uid belongs to the tool's own process tree, from the parent chain and
 * the Uid line in /proc. What is learned piles up in two sets under one mutex, and nothing here
 * removes an entry, so an answer can turn from no to yes. The /proc reads run without the mutex
 * held.
 */
#include "tree_trust.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tree.h"
#include "unique_fd.h"

namespace stacktally_run {
namespace {

std::string read_proc(pid_t pid, const char* what) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + what;
  logdw::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  char chunk[1024];
  for (;;) {
    const ssize_t n = read(fd.get(), chunk, sizeof(chunk));
    if (n <= 0 || text.size() > 64 * 1024) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

pid_t parent_of(pid_t pid) {
  const std::string stat = read_proc(pid, "stat");
  // The command in parentheses may hold anything: the fields follow its last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return 0;
  // For "7 (a) b) S 42" the last ')' is at 6, so the number starts at 10 and atoi stops after 42.
  return static_cast<pid_t>(atoi(stat.c_str() + close + 4));
}

}  // namespace

// The test is on each parent, so the tool's own pid gives false.
bool descends_from_self(pid_t pid) {
  const pid_t self = getpid();
  // Bounded: a pid reused while the chain is read could make a loop.
  for (int depth = 0; pid > 1 && depth < 4096; ++depth) {
    const pid_t up = parent_of(pid);
    if (up == self) return true;
    pid = up;
  }
  return false;
}

bool uids_of(pid_t pid, uid_t& real, uid_t& effective) {
  const std::string status = read_proc(pid, "status");
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  char* end = nullptr;
  // From "\nUid:\t1000\t0" the 5 skips the newline and the label; real becomes 1000, and end then
  // leads to effective, 0.
  real = static_cast<uid_t>(strtoul(status.c_str() + at + 5, &end, 10));
  effective = static_cast<uid_t>(strtoul(end, nullptr, 10));
  return true;
}

void TreeTrust::note_uids_of(pid_t pid) {
  uid_t real = 0, effective = 0;
  if (!uids_of(pid, real, effective)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  uids_.insert(real);
  uids_.insert(effective);
}

void TreeTrust::reaped(pid_t pid, uid_t uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  pids_.insert(pid);
  if (uid != static_cast<uid_t>(-1)) uids_.insert(uid);
}

bool TreeTrust::in_tree(pid_t pid) {
  if (pid <= 0) return false;
  {
    // Released before note_uids_of, which takes the same non-recursive mutex and would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    if (pids_.count(pid) != 0) return true;
  }
  if (!descends_from_self(pid)) return false;
  note_uids_of(pid);
  std::lock_guard<std::mutex> lock(mutex_);
  pids_.insert(pid);
  return true;
}

void TreeTrust::look_at_tree() {
  for (const Descendant& d : live_descendants()) {
    note_uids_of(d.pid);
    std::lock_guard<std::mutex> lock(mutex_);
    pids_.insert(d.pid);
  }
}

bool TreeTrust::trusted_uid(uid_t uid) {
  if (uid == self_) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return uids_.count(uid) != 0;
}

void TreeTrust::trust_uid(uid_t uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  uids_.insert(uid);
}

// A copy, so the caller can walk it without the mutex.
std::set<uid_t> TreeTrust::uids() {
  std::lock_guard<std::mutex> lock(mutex_);
  return uids_;
}

bool TreeTrust::sender(pid_t pid, uid_t uid) {
  if (uid == self_ || in_tree(pid)) return true;
  // An empty vouch_ means no; calling it would throw.
  return vouch_ && vouch_(pid, uid);
}

bool TreeTrust::region(pid_t pid, uid_t owner) {
  if (trusted_uid(owner)) return true;
  // A running process of the tree vouches for its own uid.
  if (in_tree(pid)) return trusted_uid(owner);
  return false;
}

}  // namespace stacktally_run
