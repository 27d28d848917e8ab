// logdw-listen: runs a program with a log daemon socket of its own and prints
// every record that the program sends to it, the way logcat prints them.
//
//   logdw-listen [--] PROGRAM [ARGS...]
//
// The program runs in a sandbox (see tools/logdw/sandbox.h) whose /dev holds the
// socket; the machine's /dev is not touched. The program's own standard output
// and error pass through unchanged. The exit status is the program's.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "logcat.h"
#include "program.h"
#include "sandbox.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: logdw-listen [--] PROGRAM [ARGS...]\n"
          "Runs PROGRAM with /dev/socket/logdw of its own and prints what it logs.\n");
  return 2;
}

std::string hex(const std::string& bytes) {
  std::string out;
  char pair[4];
  for (size_t i = 0; i < bytes.size() && i < 64; ++i) {
    snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned char>(bytes[i]));
    out += pair;
  }
  if (bytes.size() > 64) out += "...";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (first < argc && strcmp(argv[first], "--") == 0) {
    ++first;
  } else if (first < argc && argv[first][0] == '-') {
    return usage();
  }
  if (first >= argc) return usage();
  const std::vector<std::string> program(argv + first, argv + argc);

  std::mutex output;  // records and malformed reports come from the receiver thread
  logdw::Sandbox::Options options;
  options.receiver.keep = false;
  options.receiver.on_record = [&](const logdw::Record& record) {
    std::lock_guard lock(output);
    fputs(logdw::format_threadtime(record).c_str(), stdout);
    fflush(stdout);
  };
  options.receiver.on_malformed = [&](const logdw::Malformed& bad) {
    std::lock_guard lock(output);
    fprintf(stdout, "logdw-listen: malformed datagram of %zu bytes (%s): %s\n", bad.bytes.size(),
            bad.reason.c_str(), hex(bad.bytes).c_str());
    fflush(stdout);
  };

  auto started = logdw::Sandbox::start(options, [&] { return logdw::exec_program(program); });
  if (!started.sandbox) {
    fprintf(stderr, "logdw-listen: %s\n", started.error.c_str());
    return 125;
  }
  // Ctrl-C reaches the program too (same process group); stay to print what it
  // logged on its way out.
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  const int status = started.sandbox->wait(std::chrono::hours(24 * 365));
  if (WIFSIGNALED(status)) {
    fprintf(stderr, "logdw-listen: %s killed by signal %d (%s)\n", program[0].c_str(),
            WTERMSIG(status), strsignal(WTERMSIG(status)));
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}
