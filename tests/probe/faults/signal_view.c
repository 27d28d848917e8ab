/* What sigaction and signal report as the old disposition, for signals that
 * an interposer may handle itself (the fatal ones, a report signal) and one it
 * leaves alone: the same text bare and under any interposer. */
#include <signal.h>
#include <stdio.h>
#include <string.h>

static void handler_a(int sig) { (void)sig; }
static void handler_b(int sig, siginfo_t* info, void* context) { (void)sig, (void)info, (void)context; }

static const char* name(void (*h)(int)) {
  if (h == SIG_DFL) return "default";
  if (h == SIG_IGN) return "ignore";
  if (h == SIG_ERR) return "error";
  if (h == handler_a) return "handler_a";
  if ((void*)h == (void*)handler_b) return "handler_b";
  return "someone else's";
}

/* argv[1] "no-sysv": leave sysv_signal out (a runtime that intercepts
 * sigaction but not sysv_signal shows its own handler through it, bare). */
int main(int argc, char** argv) {
  int with_sysv = !(argc > 1 && strcmp(argv[1], "no-sysv") == 0);
  const int signals[] = {SIGHUP, SIGTERM, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGUSR1, SIGUSR2, SIGCHLD};
  for (size_t i = 0; i < sizeof(signals) / sizeof(signals[0]); ++i) {
    int sig = signals[i];
    struct sigaction now;
    sigaction(sig, NULL, &now);
    printf("%d at start: %s\n", sig, name(now.sa_handler));
    printf("%d signal(a): %s\n", sig, name(signal(sig, handler_a)));
    printf("%d signal(ign): %s\n", sig, name(signal(sig, SIG_IGN)));
    printf("%d signal(dfl): %s\n", sig, name(signal(sig, SIG_DFL)));
    struct sigaction with_info, old;
    memset(&with_info, 0, sizeof(with_info));
    with_info.sa_sigaction = handler_b;
    with_info.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&with_info.sa_mask);
    sigaddset(&with_info.sa_mask, SIGWINCH);
    sigaction(sig, &with_info, &old);
    printf("%d sigaction(b): %s\n", sig, name(old.sa_handler));
    sigaction(sig, NULL, &old);
    printf("%d now: %s, siginfo %d, restart %d, masks winch %d\n", sig, name(old.sa_handler),
           !!(old.sa_flags & SA_SIGINFO), !!(old.sa_flags & SA_RESTART),
           sigismember(&old.sa_mask, SIGWINCH));
    if (with_sysv) {
      printf("%d sysv_signal(dfl): %s\n", sig, name(sysv_signal(sig, SIG_DFL)));
    } else {
      signal(sig, SIG_DFL);
    }
  }
  printf("signal(0): %s\n", name(signal(0, handler_a)));
  printf("signal(SIGKILL): %s\n", name(signal(SIGKILL, handler_a)));
  return 0;
}
