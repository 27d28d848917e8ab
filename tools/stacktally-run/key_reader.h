// --key: a live report when the user presses Enter at the terminal, without
// taking a keystroke that the program could have read.
//
// The terminal is shared with the program's tree, and whatever one reader
// takes from it the others never see; its mode is the program's too. So the
// wrapper never changes the terminal's mode, and it reads from it only when
// all of this holds, checked again before every read:
//   - the wrapper is in the terminal's foreground process group (the keys are
//     meant for this job, and a background read would stop the wrapper);
//   - the terminal is in canonical mode (a program that reads single keys has
//     switched it, and is reading);
//   - no process of the tree holds a descriptor open on the terminal for
//     reading (its standard input, /dev/tty, or its standard output or error
//     when those were opened for reading and writing, as a login's are);
//   - what waits to be read is exactly one empty line: a line with anything on
//     it is left where it is.
// Then it reads that line and asks for a report. What is left: a lone Enter
// (or end-of-file) typed ahead for a program that opens the terminal only
// later is taken, and a process that opens the terminal in the instant
// between the checks and the read races the wrapper for that one line.
#ifndef STACKTALLY_RUN_KEY_READER_H
#define STACKTALLY_RUN_KEY_READER_H

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace stacktally_run {

class KeyReader {
 public:
  // Watches the controlling terminal; each Enter taken is sent to this process
  // as signal (queued, from this process). tree gives the processes whose
  // descriptors count. False with *why set when there is no terminal.
  bool start(int signal, std::function<std::vector<pid_t>()> tree, std::string* why);
  ~KeyReader();

 private:
  void watch();
  // Whether the line waiting now may be taken.
  bool ours_to_take() const;

  int tty_ = -1;
  dev_t terminal_ = 0;  // the terminal's own device number
  int stop_[2] = {-1, -1};
  int signal_ = 0;
  std::function<std::vector<pid_t>()> tree_;
  std::thread thread_;
};

// Whether pid holds a descriptor for reading on the character device rdev (or
// on /dev/tty, its controlling terminal); true also when its descriptors cannot
// be read, since then nothing can be ruled out.
bool holds_for_reading(pid_t pid, dev_t rdev);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_KEY_READER_H
