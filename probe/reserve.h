// The one descriptor the probe holds while the program runs: the mirror's file
// (or, without a mirror, a path-only descriptor of "/"), kept at the top of
// the numbers the program may use. It is the exit path's room: a program that
// ran out of descriptors still gets its record file, because the reserve is
// given up just before the dump and the dump's files take its number.
//
// Why held high rather than none: a dump must open its record file and the
// log socket, and a process at its limit has no number left for them. Held at
// the top, a program that takes the lowest free number (open, socket, dup...)
// meets it only at its last descriptor: the price is that one, EMFILE one
// descriptor earlier than bare. A dump that finds no number free gives it up
// first; its files then take its number.
//
// Every call the program makes that names a number (close, dup2, dup3, fcntl,
// close_range, closefrom, dup) gives the reserve up first when it names the
// reserve's number, and takes a new one after: the call then meets the kernel
// as it would bare (EBADF for a number the program never opened, the number
// it asked for from dup2). The reserve also moves up, ahead of a program whose
// numbers come close to it.
//
// All of it is raw system calls and atomics: async-signal-safe.
#ifndef STACKTALLY_PROBE_RESERVE_H
#define STACKTALLY_PROBE_RESERVE_H

namespace probe::reserve {

// Makes fd (the probe's own, at any number) the reserve, moved to the top;
// reopen gives another descriptor of the same file after the reserve was
// given up (or null: a path-only one of "/" then). Returns the reserve's
// number, or -1 when it could not be placed (fd is closed then).
int hold(int fd, int (*reopen)());
// The reserve's number; -1 while there is none.
int number();
// The reserve's number, or on the thread that is moving it the number it
// is moving to: the mirror's file is open there, where number() is -1 for
// the length of the move.
int number_here();
// Closes the reserve.
void give_up();
// Before a dump: gives the reserve up when no number is free, so that the
// dump's files can be made; true when it did.
bool make_room();
// Takes a new reserve once one was given up, where numbers are free.
void retake();
// Around a call of the program's that names fd (or the numbers first to
// last): before gives the reserve up when it is among them, after takes it
// back. Both run on the same thread, around the one call.
void before_naming(int fd);
void before_naming_range(unsigned first, unsigned last);
void after_naming();
// Before a call that takes the lowest free number from low on (F_DUPFD): the
// reserve makes way when low comes close to it, where it could be that number.
void before_lowest_from(int low);
// A descriptor the program made: the reserve moves up when fd comes near it.
void note_made(int fd);
// The program set its descriptor limit: a reserve at or above the new one
// moves below it, where the exit path can still give it up for a number the
// process may use.
void limit_changed();

// Runs fn with a descriptor number free for it: fn opens what it needs and
// closes it before it returns. If fn fails for want of a number (EMFILE), the
// reserve is lent for one more try. Returns fn's result.
int with_room(int (*fn)(void*), void* context);

}  // namespace probe::reserve

#endif  // STACKTALLY_PROBE_RESERVE_H
