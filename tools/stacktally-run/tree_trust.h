// Which files and datagrams are the program's tree's own. As root the mirror
// and output directories are writable by every uid (a tree's workers may drop
// to one), so a name there proves nothing; the kernel's word does: a file's
// owner, a datagram's sender credentials.
//
// The rule: a region, a dump directory, a record file or a datagram is taken
// when its owner (or sender) is the tool's own uid, or a uid that a process of
// the tree was seen to have. A process is seen as the tree's when it is a
// descendant of the tool at that moment (the tool is the tree's subreaper, so
// an orphan stays one), by its parent chain in /proc; its uid then counts:
// at each datagram, each report and each orphan the tool reaps. A region is made at
// the probe's load or at a fork, before a worker drops its privileges, so
// nginx-style workers' regions are root's; what they write after dropping to
// a uid is taken once any process of the tree was seen with that uid.
// Another user who owns a process of the tree could write into that process
// anyway (ptrace), so taking their files gives them nothing new.
// A worker of another uid that its own parent reaped before the tool saw it
// is taken on its region's word instead (region_word.h): its datagrams, and
// its record file of the uid its region says it dumped as.
#ifndef STACKTALLY_RUN_TREE_TRUST_H
#define STACKTALLY_RUN_TREE_TRUST_H

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace stacktally_run {

class TreeTrust {
 public:
  explicit TreeTrust(uid_t self) : self_(self) {}

  // pid was a process of the tree (the tool reaped it) and ended as uid.
  void reaped(pid_t pid, uid_t uid);
  // Whether pid is a process of the tree now (alive or not yet reaped); its
  // uids count from then on. A pid once seen stays the tree's.
  bool in_tree(pid_t pid);
  // The live descendants' uids, all at once.
  void look_at_tree();

  bool trusted_uid(uid_t uid);
  // A uid the tree was seen with elsewhere (the keeper: by the wrapper).
  void trust_uid(uid_t uid);
  // How a sender that is not in the tree now may still be taken: the region
  // word (region_word.h), given the pid and the uid it sent as.
  void set_vouch(std::function<bool(pid_t, uid_t)> vouch) { vouch_ = std::move(vouch); }
  // A datagram's sender: the tool's uid, a process of the tree, or one its
  // region vouches for.
  bool sender(pid_t pid, uid_t uid);
  std::set<uid_t> uids();
  // A region file of pid owned by owner.
  bool region(pid_t pid, uid_t owner);

 private:
  void note_uids_of(pid_t pid);

  const uid_t self_;
  std::mutex mutex_;
  std::set<uid_t> uids_;
  std::set<pid_t> pids_;
  std::function<bool(pid_t, uid_t)> vouch_;
};

// The parent chain of pid leads to the calling process (zombies included:
// they keep their parent until reaped).
bool descends_from_self(pid_t pid);

// The real and effective uid of a process, from /proc; false once it is gone.
bool uids_of(pid_t pid, uid_t& real, uid_t& effective);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_TREE_TRUST_H
