// Start-up and settings. Settings come from the environment, read once at load:
//   STACKTALLY_PROBE_DIR     directory of the record files (dump_backtraces(dir))
//   STACKTALLY_PROBE_SIGNAL  a signal (number or name, e.g. USR2) that dumps
#include <stdlib.h>
#include <string.h>

#include <stacktally/stacktally.h>

#include "account.h"
#include "runtime.h"
#include "signal_names.h"

extern "C" int __cxa_atexit(void (*fn)(void*), void* arg, void* dso);
extern "C" void* __dso_handle;

namespace probe {

__thread ThreadState t_state;
Settings g_settings;
std::atomic<bool> g_armed{false};

namespace {

std::atomic_flag g_dumping = ATOMIC_FLAG_INIT;

void on_exit_dump(void*) {
  dump_now();
  g_armed.store(false, std::memory_order_release);
}

__attribute__((constructor)) void probe_init() {
  const char* dir = getenv("STACKTALLY_PROBE_DIR");
  if (dir != nullptr && *dir != '\0' && strlen(dir) < sizeof(g_settings.dir)) {
    strcpy(g_settings.dir, dir);
    g_settings.have_dir = true;
  }
  g_settings.report_signal = signal_names::number_of(getenv("STACKTALLY_PROBE_SIGNAL"));
  install_signal_policy();
  account::start(g_settings.have_dir ? g_settings.dir : nullptr);
  pthread_atfork(nullptr, nullptr, [] { account::forked(); });
  // Registered after the tracker's own exit-time teardown, so it runs before it,
  // and through the same list: a runtime that keeps atexit apart (ThreadSanitizer
  // does) would otherwise run the teardown first.
  __cxa_atexit(on_exit_dump, nullptr, &__dso_handle);
  g_armed.store(true, std::memory_order_release);
}

}  // namespace

void dump_now() {
  if (g_dumping.test_and_set(std::memory_order_acquire)) return;
  Work work;
  // The account is the record file: it is complete before the tracker's
  // summary, which tells a waiting reader that the dump is done.
  account::write_account(g_settings.have_dir ? g_settings.dir : nullptr);
  dump_backtraces(nullptr);
  g_dumping.clear(std::memory_order_release);
}

}  // namespace probe
