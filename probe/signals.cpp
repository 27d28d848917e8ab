// The probe's own signal handlers. The process dumps on the report signal, and
// on a signal that would end it (SIGHUP, SIGTERM, SIGABRT, SIGSEGV, SIGBUS,
// SIGFPE, SIGILL) when its disposition was the default at load: the dump runs,
// then the signal ends the process as it would have.
#include <signal.h>

#include "runtime.h"

namespace probe {

namespace {

void on_report_signal(int) { dump_now(); }

void on_fatal_signal(int sig) {
  // SA_RESETHAND has put the default action back; raising again ends the process
  // with this signal, so its parent sees the status it would have seen.
  dump_now();
  raise(sig);
}

}  // namespace

void install_signal_policy() {
  const int report = g_settings.report_signal;
  if (report != 0) {
    struct sigaction action {};
    action.sa_handler = on_report_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(report, &action, nullptr);
  }
  // Not SIGINT or SIGQUIT: programs (python among them) install their own handler
  // for those only when they find the default, and would lose it.
  for (int sig : {SIGHUP, SIGTERM, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    if (sig == report) continue;
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
        old.sa_handler != SIG_DFL)
      continue;
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

}  // namespace probe
