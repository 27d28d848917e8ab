// AddressSanitizer's shared runtime (gcc links it so by default) refuses to
// start unless it is the first library in the process ("ASan runtime does not
// come first in initial library list"), and a preloaded probe comes before
// every library the program needs. The check is there because a library that
// came first and defined malloc and its kin would take the allocations away
// from the runtime. The probe defines none of them: the functions it shares
// with the runtime (open, close, sigaction, vfork...) each hand the call on
// to the next definition, the runtime's, so the runtime still sees every call
// and every allocation. So the check is turned off (verify_asan_link_order=0)
// rather than the runtime preloaded ahead of the probe: preloading it would
// load AddressSanitizer into every process of the tree, the shell and make
// included, which then report leaks of their own and end differently; the
// option is read by sanitized programs only and ignored by every other.
//
// It goes first in ASAN_OPTIONS, so that a setting of the user's own, later
// in the list, wins. (The probe also gives it as the runtime's default, for
// processes started with an ASAN_OPTIONS of their own; this setting serves a
// program that defines that default itself.)
#include "sanitizer_env.h"

namespace stacktally_run {

void allow_probe_before_asan(std::vector<std::string>& env) {
  const std::string name = "ASAN_OPTIONS=";
  const std::string ours = "verify_asan_link_order=0";
  for (std::string& entry : env) {
    if (entry.compare(0, name.size(), name) != 0) continue;
    const std::string user = entry.substr(name.size());
    entry = name + ours + (user.empty() ? "" : ":" + user);
    return;
  }
  env.push_back(name + ours);
}

}  // namespace stacktally_run

namespace stacktally_run {

void add_runtime_suppressions(std::vector<Suppression>& entries) {
  // A runtime linked into the program (clang's) has its frames in the
  // program's own object, so they are told by their namespaces.
  static const char kEntries[] =
      "{\n  sanitizer runtime\n  ...\n  fun:__sanitizer::*\n}\n"
      "{\n  sanitizer runtime\n  ...\n  fun:__asan::*\n}\n"
      "{\n  sanitizer runtime\n  ...\n  fun:__lsan::*\n}\n"
      "{\n  sanitizer runtime\n  ...\n  fun:__tsan::*\n}\n"
      "{\n  sanitizer runtime\n  ...\n  fun:__ubsan::*\n}\n";
  std::string error;
  parse_suppressions(kEntries, "(built in)", entries, error);
}

}  // namespace stacktally_run
