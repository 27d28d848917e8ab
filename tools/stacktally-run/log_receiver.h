// The library's log records, as stacktally-run keeps them: one line per record
// in the log file the report names, and per process what the report needs.
// The records arrive on a socket of the wrapper's, which the probe connects the
// library to (or, with --sandbox, on the daemon socket of the program's
// sandbox, see tools/logdw/sandbox.h); a logdw::Receiver drains and decodes
// them.
#ifndef STACKTALLY_RUN_LOG_RECEIVER_H
#define STACKTALLY_RUN_LOG_RECEIVER_H

#include <sys/types.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "receiver.h"
#include "tree_trust.h"
#include "unique_fd.h"

namespace stacktally_run {

class Receiver {
 public:
  // With trust, a record is taken only from a sender it takes (the kernel's
  // credentials of each datagram say who sent it: TreeTrust::sender); the
  // others are counted and left out of the log.
  Receiver(logdw::UniqueFd socket, FILE* log, TreeTrust* trust = nullptr);
  ~Receiver();

  // What ran as pid when its first record came in; empty when unknown.
  std::string command(pid_t pid);
  // Drains what is queued and stops; call it once the senders have ended.
  void finish();
  // Records refused as not the tree's, and the first sender's pid and uid.
  size_t refused() const;
  std::string first_refused() const;

 private:
  void handle(const logdw::Record& record);

  FILE* log_;
  TreeTrust* trust_;
  mutable std::mutex mutex_;
  size_t refused_ = 0;
  std::string first_refused_;
  std::map<pid_t, std::string> commands_;
  std::unique_ptr<logdw::Receiver> receiver_;  // last: its thread calls handle
};

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_LOG_RECEIVER_H
