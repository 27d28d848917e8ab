// What stays behind when the wrapper returns before the processes it leaves
// running: a small detached process that keeps their log socket answered and
// their mirror directory in place until the last of them has ended, then
// removes it. Without it a process started by such a daemon would find no
// directory for its mirror, and the library's records of every one of them
// would fall back to standard error, which may be the caller's terminal.
#ifndef STACKTALLY_RUN_KEEPER_H
#define STACKTALLY_RUN_KEEPER_H

#include <sys/types.h>

#include <set>
#include <string>

namespace stacktally_run {

// Starts the keeper: it binds a socket of its own in place of the one at
// socket_path (the probes connect afresh for each record), appends what comes
// to log_path, and once no image of mirror_dir runs any more removes
// mirror_dir with everything in it. True once the socket is in place; the
// caller's own socket then only has to be drained.
// held: the descriptor that holds the directory's lock (see leftovers.h), or
// -1; the keeper holds it on.
// uids: those the wrapper saw the tree with (tree_trust.h); the keeper takes
// a log record only from the tool's uid or a process its region vouches for
// (region_word.h), and names in the log what it left out.
bool start_keeper(const std::string& socket_path, const std::string& log_path,
                  const std::string& mirror_dir, int held, const std::set<uid_t>& uids);

// Whether a mirror region of pid, owned by owner, may be read after the
// wrapper has gone: an honest region belongs to the uid its process runs as.
bool owned_like_its_process(pid_t pid, uid_t owner);

// The keeper is the tool itself, started anew under the name stacktally-keep
// with its settings in the environment; main() asks first whether it is one.
bool is_keeper(int argc, char** argv);
int run_keeper();

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_KEEPER_H
