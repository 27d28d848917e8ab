// The probe's knowledge of each descriptor beyond the tracker's stacks, and the
// account it writes at every dump: every open descriptor, each with its origin.
//
// The notes come from descriptors.cpp (made, closing), from start-up and fork
// (what was open then) and from the exec wrappers (what the next image keeps).
// All state is fixed-size and lock-free, so the notes may come from any thread
// and the account may be written from a signal handler.
#ifndef STACKTALLY_PROBE_ACCOUNT_H
#define STACKTALLY_PROBE_ACCOUNT_H

#include <stdint.h>

namespace probe::account {

// A descriptor made by the call whose caller is site; by_probe when the probe
// or the tracker made it for themselves. True if the descriptor is theirs.
bool note_made(int fd, const void* site, bool by_probe, unsigned char owner = 0);
// A name for the owner argument above, before start-up only.
unsigned char owner_named(const char* name);
void note_closed(int fd);
// fd was made by code without unwind tables in object: no stack could be walked.
void note_no_unwind_tables(int fd, const char* object, uintptr_t base);
// The probe's reserve (reserve.h) is now at fd.
void note_reserve(int fd);
void note_closed_range(unsigned first, unsigned last);

// Start-up: what is open now was inherited (less what the tracker and the
// unwinder made as they set themselves up), and what the image before an exec
// wrote about the descriptors it left open.
void start(const char* dir);
// In a forked child: what is open now is held from the parent.
void forked();
// The program's baseline: what is open now (but the probe's own) is left out
// of every later account until it is closed or made again. Async-signal-safe.
void mark_baseline();

// Before an exec into program: writes the stack of every descriptor that
// stays open in the new image, but for those that remade(fd) disowns.
void before_exec(const char* program, const char* dir, bool (*remade)(int) = nullptr);
// Before posix_spawn or system(): the same record, for a child whose pid is
// not known yet. The child claims it at start-up as its parent's, unless an
// exec of its own pid wrote one (see start).
void before_spawn(const char* program, const char* dir);
// In a child that shares its parent's descriptor table: the stacks of what it
// made and left open, stamped, for the parent's dumps (shared_table.h).
void hand_over_table(const char* dir);

// Writes dir/track_u<uid>_p<pid>: the groups of recorded stacks of this
// process's own descriptors, in the tracker's block format, then the account.
// Also forgets the records of descriptors that were closed where the probe
// could not see it. Async-signal-safe; the caller keeps dumps apart. False
// when the file could not be written whole.
bool write_account(const char* dir);

// Logs, in the tracker's own words, the summary its dump would end with, of
// the groups the last write_account found: the most common stack and its
// count, or that there was none. A dump whose record file and mirror carry
// every stack sends this one record instead of a record per frame of every
// slot (see dump_now). Async-signal-safe; the caller keeps dumps apart.
void log_summary();

}  // namespace probe::account

#endif  // STACKTALLY_PROBE_ACCOUNT_H
