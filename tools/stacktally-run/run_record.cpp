/*
 * Turns a RunRecord into lines of text and reads such lines back. Both directions pass text
 * through one_line, so a value can't break the line format when written or bring control
 * characters in when read. The parser skips a line whose word or numbers don't fit and carries on
 * with the next.
 */
#include "run_record.h"

#include "record_numbers.h"

namespace stacktally_run {
namespace {

std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

// Both bounds must be non-negative, as they are cast to unsigned for the comparison. value is
// untouched on failure.
bool number(std::string_view text, int low, int high, int& value) {
  uint64_t n = 0;
  if (!parse_uint(text, n) || n < static_cast<uint64_t>(low) || n > static_cast<uint64_t>(high)) return false;
  value = static_cast<int>(n);
  return true;
}

}  // namespace

std::string format_run_record(const RunRecord& record) {
  std::string text;
  for (const std::string& arg : record.argv) text += "arg " + one_line(arg) + "\n";
  text += "exit " + std::to_string(record.exit_status) + " " + std::to_string(record.term_signal) + "\n";
  for (const ProcessName& p : record.processes) {
    text += "process " + std::to_string(p.pid) + " " + one_line(p.command) + "\n";
    // Has to follow its process line, because the parser only looks among the processes already
    // read.
    if (p.running) text += "running " + std::to_string(p.pid) + "\n";
  }
  if (!record.mirrors.empty()) text += "mirrors " + one_line(record.mirrors) + "\n";
  return text;
}

bool parse_run_record(std::string_view text, RunRecord& record) {
  constexpr int kLargestPid = 0x7fffffff;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    // A last line without a newline is still parsed, and then ends the loop.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    const size_t space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    const std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (word == "arg") {
      record.argv.push_back(one_line(rest));
    } else if (word == "exit") {
      const size_t gap = rest.find(' ');
      int status = 0, signal = 0;
      // Both numbers must pass before either is stored: "exit 1 300" changes nothing.
      if (gap != std::string_view::npos && number(rest.substr(0, gap), 0, 255, status) &&
          number(rest.substr(gap + 1), 0, 255, signal)) {
        record.exit_status = status;
        record.term_signal = signal;
      }
    } else if (word == "process") {
      const size_t gap = rest.find(' ');
      int pid = 0;
      // With no gap the whole rest is the pid, so "process 42" gives an empty command.
      if (number(rest.substr(0, gap), 1, kLargestPid, pid))
        record.processes.push_back(
            {static_cast<pid_t>(pid), gap == std::string_view::npos ? "" : one_line(rest.substr(gap + 1)), false});
    } else if (word == "mirrors") {
      record.mirrors = one_line(rest);
    } else if (word == "running") {
      int pid = 0;
      // The line follows its process: a pid used twice marks its latest.
      if (number(rest, 1, kLargestPid, pid))
        for (auto p = record.processes.rbegin(); p != record.processes.rend(); ++p)
          if (p->pid == pid) {
            p->running = true;
            break;
          }
    }
  }
  // The other fields may have been filled in even when this is false.
  return !record.argv.empty();
}

}  // namespace stacktally_run
