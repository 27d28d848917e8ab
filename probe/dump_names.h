// The name of a dump's directory, "p<pid>.<n>.<k>.<program>": image n of pid,
// its dump k, and the program it ran, so that a person finds a program's
// records by its name. Shared by the probe, which makes the directory, and
// stacktally-run, which finds it again from the same mirror header: the
// program is the first word of the command line the header keeps. Plain code
// (async-signal-safe, no allocation).
#ifndef STACKTALLY_PROBE_DUMP_NAMES_H
#define STACKTALLY_PROBE_DUMP_NAMES_H

#include <stddef.h>

namespace dump_names {

// The program part is at most this long.
inline constexpr size_t kProgramPart = 40;

// The program part for a first word of length bytes (not NUL-terminated):
// its last path component, each byte outside [A-Za-z0-9_+-] and every dot but
// those between two kept characters made '_', cut to kProgramPart; "_" when
// nothing is left. A directory name that is never "." or "..", never hidden,
// holds no slash, no control character and no byte a shell would act on.
// out holds kProgramPart + 1 bytes; returns the length written.
inline size_t program_part(const char* word, size_t length, char* out) {
  size_t start = 0;
  for (size_t i = 0; i < length; ++i)
    if (word[i] == '/') start = i + 1;
  auto kept = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '+' || c == '-';
  };
  size_t n = 0;
  for (size_t i = start; i < length && n < kProgramPart; ++i) {
    const char c = word[i];
    const bool inner_dot = c == '.' && i > start && i + 1 < length && kept(word[i - 1]) && kept(word[i + 1]);
    out[n++] = kept(c) || inner_dot ? c : '_';
  }
  // A dot whose right neighbour the cut took is a last dot.
  if (n > 0 && out[n - 1] == '.') out[n - 1] = '_';
  if (n == 0) out[n++] = '_';
  out[n] = '\0';
  return n;
}

}  // namespace dump_names

#endif  // STACKTALLY_PROBE_DUMP_NAMES_H
