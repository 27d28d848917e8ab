// system() and popen() run /bin/sh through the C library's own spawn with
// environ as it is, so neither the exec wrappers nor the posix_spawn wrapper
// see the environment the shell gets. Where environ lacks what the probe needs,
// a rebuilt one (exec_env.cpp) stands in environ for the length of the real
// call, and the program's own is put back after. The real call runs untouched,
// so its signal handling (SIGINT and SIGQUIT ignored, SIGCHLD blocked),
// popen's closing of the other popen streams in the child and pclose's wait
// stay the C library's.
//
// Threads: environ is the process's, so while one thread is inside system()
// another sees the rebuilt array (the program's entries plus the probe's).
// What the C library may still be reading is never given back under a call:
//  - a thread that finds the rebuilt array already in environ uses it as is
//    and counts as one more user; the last user to leave puts the program's
//    own back;
//  - if, meanwhile, the program changed environ (setenv copies the array,
//    unsetenv and putenv edit it in place), its change is kept, the probe's
//    entries stay in it, and the rebuilt pages are left mapped, since the
//    program's new array may point into them. That costs a page or two, once,
//    in a program that edits its environment while a shell starts.
// A thread cancelled inside system() leaves the rebuilt array in place in the
// same way. The lock is held for the swap alone, never across the call, and a
// fork child starts with it free.
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>

#include "exec_env.h"
#include "runtime.h"
#include "shell_env.h"

extern char** environ;

namespace probe {
namespace {

struct Swapped {
  char** saved = nullptr;          // the program's environ
  char* const* made = nullptr;     // what stands in for it
  char** snapshot = nullptr;       // made's pointers as built, to see an edit in place
  size_t snapshot_bytes = 0;
  int users = 0;
};
constinit Swapped g_swapped{};
// Whether this thread's call swapped or shares the rebuilt array.
__thread bool t_entered __attribute__((tls_model("initial-exec"))) = false;
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

size_t entries_of(char* const* envp) {
  size_t n = 0;
  while (envp != nullptr && envp[n] != nullptr) ++n;
  return n;
}

bool unchanged_since_swap() {
  if (environ != const_cast<char**>(g_swapped.made)) return false;
  const size_t bytes = (entries_of(g_swapped.made) + 1) * sizeof(char*);
  return bytes == g_swapped.snapshot_bytes && memcmp(g_swapped.made, g_swapped.snapshot, bytes) == 0;
}

__attribute__((constructor)) void reset_in_fork_children() {
  pthread_atfork([] { pthread_mutex_lock(&g_lock); }, [] { pthread_mutex_unlock(&g_lock); },
                 [] { pthread_mutex_init(&g_lock, nullptr); });
}

}  // namespace

void shell_env_enter() {
  t_entered = false;
  if (in_vfork_child()) return;
  pthread_mutex_lock(&g_lock);
  if (g_swapped.users > 0 && environ == const_cast<char**>(g_swapped.made)) {
    ++g_swapped.users;
    t_entered = true;
    pthread_mutex_unlock(&g_lock);
    return;
  }
  char** const now = environ;
  char* const* const made = env_for_exec(now);
  if (made == now) {
    pthread_mutex_unlock(&g_lock);
    return;
  }
  const size_t bytes = (entries_of(made) + 1) * sizeof(char*);
  void* copy = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (copy == MAP_FAILED) {
    env_for_exec_failed(now, made);
    pthread_mutex_unlock(&g_lock);
    return;
  }
  memcpy(copy, made, bytes);
  // A rebuilt array still in use by an earlier call whose environ the program
  // replaced since: it stays mapped (see above); only its snapshot goes.
  if (g_swapped.snapshot != nullptr) munmap(g_swapped.snapshot, g_swapped.snapshot_bytes);
  g_swapped.saved = now;
  g_swapped.made = made;
  g_swapped.snapshot = static_cast<char**>(copy);
  g_swapped.snapshot_bytes = bytes;
  ++g_swapped.users;
  environ = const_cast<char**>(made);
  t_entered = true;
  pthread_mutex_unlock(&g_lock);
}

void shell_env_leave() {
  if (!t_entered) return;
  t_entered = false;
  pthread_mutex_lock(&g_lock);
  if (--g_swapped.users == 0) {
    if (unchanged_since_swap()) {
      environ = g_swapped.saved;
      env_for_exec_failed(g_swapped.saved, g_swapped.made);
    }
    munmap(g_swapped.snapshot, g_swapped.snapshot_bytes);
    g_swapped = Swapped{};
  }
  pthread_mutex_unlock(&g_lock);
}

}  // namespace probe
