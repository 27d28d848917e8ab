// Start-up and settings. Settings come from the environment, read once at load:
//   STACKTALLY_PROBE_DIR     directory of the record files (dump_backtraces(dir))
//   STACKTALLY_PROBE_SIGNAL  a signal (number or name, e.g. USR2) that dumps
//   STACKTALLY_PROBE_BASELINE_AT  the baseline's deadline (see baseline.cpp)
//   STACKTALLY_PROBE_DUMP_LOG  "summary": a dump logs its summary record alone
//
// A dump from a signal handler skips, with a log record, any slot that the
// interrupted thread (or another one) holds at that moment: dumps only try-lock.
#include <stdlib.h>
#include <time.h>
#include <string.h>

#include <stacktally/stacktally.h>

#include "account.h"
#include "misuse.h"
#include "quarantine.h"
#include "reserve.h"
#include "runtime.h"
#include "shared_table.h"
#include "signal_names.h"

extern "C" int __cxa_atexit(void (*fn)(void*), void* arg, void* dso);
extern "C" void* __dso_handle;

namespace probe {

__thread ThreadState t_state;
Settings g_settings;
std::atomic<int> g_gate{kClosed};  // opened at start-up
std::atomic<int> g_in_flight{0};

void wait_for_work_in_flight() {
  constexpr long kWaitNs = 2'000'000'000;
  const int mine = t_state.inside != 0 ? 1 : 0;
  timespec pause{0, 20'000};
  for (long waited = 0; g_in_flight.load(std::memory_order_seq_cst) > mine && waited < kWaitNs;
       waited += pause.tv_nsec)
    nanosleep(&pause, nullptr);
}

namespace {

std::atomic_flag g_dumping = ATOMIC_FLAG_INIT;

// At a normal exit: stop new recordings, let those in flight finish, then dump
// and return, so that the table's teardown (an exit-time destructor of the
// library, registered before this) runs only once no thread is inside it. The
// teardown itself stays as the library has it: callers that stop using the
// table before exit see no change. Threads that go on making and closing
// descriptors after this point go straight to the C library.
void on_exit_dump(void*) {
  // A vfork child that calls exit: the table and the gate are its parent's.
  if (in_vfork_child()) return;
  if ((g_gate.fetch_or(kClosed, std::memory_order_seq_cst) & kClosed) != 0) return;
  wait_for_work_in_flight();
  const int saved_errno = errno;
  ++t_state.inside;
  drop_stale_records();
  --t_state.inside;
  errno = saved_errno;
  dump_now(DumpAt::kExit);
}

__attribute__((constructor)) void probe_init() {
  const char* dir = getenv("STACKTALLY_PROBE_DIR");
  if (dir != nullptr && *dir != '\0' && strlen(dir) < sizeof(g_settings.dir)) {
    strcpy(g_settings.dir, dir);
    g_settings.have_dir = true;
    const char* mirror = getenv("STACKTALLY_PROBE_MIRROR");
    g_settings.dir_is_wrappers = mirror != nullptr && *mirror != '\0';
  }
  const char* dump_log = getenv("STACKTALLY_PROBE_DUMP_LOG");
  g_settings.log_every_stack = dump_log == nullptr || strcmp(dump_log, "summary") != 0;
  g_settings.report_signal = signal_names::number_of(getenv("STACKTALLY_PROBE_SIGNAL"));
  baseline_init();
  find_sanitizer_runtime();
  install_signal_policy();
  install_fork_policy();
  // Before the start's scan of the table, which then passes over its source.
  quarantine::init(getenv("STACKTALLY_PROBE_QUARANTINE"));
  account::start(g_settings.have_dir ? g_settings.dir : nullptr);
  pthread_atfork(nullptr, nullptr, [] {
    misuse::forked();
    account::forked();
  });
  // Registered after the tracker's own exit-time teardown, so it runs before it,
  // and through the same list: a runtime that keeps atexit apart (ThreadSanitizer
  // does) would otherwise run the teardown first.
  __cxa_atexit(on_exit_dump, nullptr, &__dso_handle);
  g_gate.fetch_and(~kClosed, std::memory_order_seq_cst);
}

}  // namespace

void dump_now(DumpAt when) {
  if (in_vfork_child()) return;
  // A child sharing its parent's table has no account of its own to write.
  if (shared_table::in_sharer()) {
    shared_table::hand_over();
    return;
  }
  if (g_dumping.test_and_set(std::memory_order_acquire)) return;
  // Counted in flight like a recording, so that a fork waits for it; but never
  // waiting at the gate itself, since a dump may run in a signal handler.
  g_in_flight.fetch_add(1, std::memory_order_seq_cst);
  if (when == DumpAt::kExit || (g_gate.load(std::memory_order_seq_cst) & kClosed) == 0) {
    const int saved_errno = errno;
    int cancel_state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    ++t_state.inside;
    // The account is the record file: it is complete before the tracker's
    // summary, which tells a waiting reader that the dump is done.
    baseline_if_due();
    // The reserve's number is the dump's room: a process at its limit still
    // gets its record file and its log records.
    const bool lent = reserve::make_room();
    const bool written = account::write_account(dump_directory());
    if (g_settings.log_every_stack) {
      dump_backtraces(nullptr);
    } else {
      account::log_summary();
    }
    log_handler_descriptors();
    if (when == DumpAt::kExit) mirror_exit_dumped(written);
    if (lent && when != DumpAt::kExit) reserve::retake();
    --t_state.inside;
    pthread_setcancelstate(cancel_state, nullptr);
    errno = saved_errno;
  }
  g_in_flight.fetch_sub(1, std::memory_order_release);
  g_dumping.clear(std::memory_order_release);
}

}  // namespace probe
