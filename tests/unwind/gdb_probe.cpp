// Prints the frames the unwinder sees at a known call site, then stops on
// SIGTRAP so that a debugger run over this program can print its own view of
// the same stack.
#include <csignal>
#include <cstdio>

#include "probe_api.h"

static unwindstack::AndroidLocalUnwinder* unwinder;

PROBE_EXPORT void gdb_chain_c() {
  unwindstack::AndroidUnwinderData data(64);
  if (unwinder->Unwind(data)) {
    for (const auto& frame : data.frames) std::printf("frame %s\n", frame.function_name.c_str());
  }
  std::fflush(stdout);
  std::raise(SIGTRAP);
  PROBE_AFTER_CALL();
}

PROBE_EXPORT void gdb_chain_b() {
  gdb_chain_c();
  PROBE_AFTER_CALL();
}

PROBE_EXPORT void gdb_chain_a() {
  gdb_chain_b();
  PROBE_AFTER_CALL();
}

int main() {
  unwinder = new unwindstack::AndroidLocalUnwinder();
  unwindstack::ErrorData error{};
  if (!unwinder->Initialize(error)) return 2;
  gdb_chain_a();
  return 0;
}
