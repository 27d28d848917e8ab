/* A fatal-signal handler that chains to the previous disposition, as
 * runtimes and crash reporters do: call the previous handler, or put the
 * previous disposition back and raise again. argv[1]: the signal number. The
 * process must die of that signal, once. */
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static struct sigaction previous;

static void on_fatal(int sig, siginfo_t* info, void* context) {
  static const char note[] = "chain_handler: caught\n";
  ssize_t ignored = write(2, note, sizeof(note) - 1);
  (void)ignored;
  if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
    sigaction(sig, &previous, NULL);
    raise(sig);
  } else if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(sig, info, context);
  } else {
    previous.sa_handler(sig);
  }
}

int main(int argc, char** argv) {
  int sig = argc > 1 ? atoi(argv[1]) : SIGTERM;
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_sigaction = on_fatal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(sig, &action, &previous) != 0) return 2;
  raise(sig);
  return 3;
}
