// Command lines for tests that drive the binary tools of the toolchain and the
// built programs through the shell.
#ifndef STACKTALLY_TESTS_SUPPORT_SHELL_COMMAND_H
#define STACKTALLY_TESTS_SUPPORT_SHELL_COMMAND_H

#include <stdio.h>

#include <string>

// One word for the shell, whatever it holds but a single quote.
inline std::string shell_quoted(const std::string& text) { return "'" + text + "'"; }

// The whole standard output of command, run by the shell; empty when it could
// not be started.
inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, n);
  pclose(pipe);
  return out;
}

#endif  // STACKTALLY_TESTS_SUPPORT_SHELL_COMMAND_H
