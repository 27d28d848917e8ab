#include "compact.h"

namespace stacktally_run {

bool has_something_to_say(const Process& process) {
  if (process.still_running) return true;
  // Its note says what replaced it; the next image's section counts the rest.
  if (process.replaced_by_exec) return false;
  // No record and no mirror: its note is all there is, and it says why.
  if (process.record_file.empty() && !process.from_mirror) return true;
  if (process.descriptors(false) > 0 || !process.misuses.empty()) return true;
  const Account account = process.account();
  if (account.present && (account.beyond > 0 || !account.whole)) return true;
  return account.present && !account.complete && !process.from_mirror;
}

std::string quiet_processes_line(int quiet, int shown, int suppressed_descriptors) {
  std::string line;
  if (shown > 0) {
    line = std::to_string(quiet) + (quiet == 1 ? " other process closed every descriptor it made"
                                               : " other processes closed every descriptor they made");
  } else if (quiet == 1) {
    line = "the one process closed every descriptor it made";
  } else {
    line = "all " + std::to_string(quiet) + " processes closed every descriptor they made";
  }
  if (suppressed_descriptors > 0)
    line += " (" + std::to_string(suppressed_descriptors) +
            (suppressed_descriptors == 1 ? " descriptor" : " descriptors") + " suppressed)";
  return line + "; --show-all lists " + (quiet == 1 ? "it" : "them");
}

}  // namespace stacktally_run
