// A forked child's first unwind must not need to read what its parent could
// have read for it: before each fork the parent names the forking stack and
// reads the tables of the skip-listed libraries. The child here cannot open a
// file at all (RLIMIT_NOFILE 0), so a frame it can only name from a library's
// .symtab (a hidden function, which the loader does not know) shows that the
// parent read that table before the fork.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "probe_api.h"
#include "stack_walker.h"
#include "symbolizer.h"
#include "unwindstack/android_unwinder.h"

namespace {

using Call = void (*)(ProbeCallback, void*);

Call CallOf(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  return handle != nullptr ? reinterpret_cast<Call>(dlsym(handle, "reload_call")) : nullptr;
}

std::string BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// One unwinder for the process, initialised before any fork: its skip list
// names the alpha build, whose frames are never on a forking stack here.
unwindstack::AndroidLocalUnwinder& Unwinder() {
  static unwindstack::AndroidLocalUnwinder* unwinder = [] {
    auto* made = new unwindstack::AndroidLocalUnwinder({BaseName(RELOAD_ALPHA_PATH)});
    unwindstack::ErrorData error;
    return made->Initialize(error) ? made : nullptr;
  }();
  return *unwinder;
}

// In the child: with no descriptor to spare, unwind and look for the frame.
[[noreturn]] void UnwindInChild(const char* wanted) {
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_NOFILE, &none) != 0) _exit(3);
  unwindstack::AndroidUnwinderData data(64);
  if (!Unwinder().Unwind(data)) _exit(2);
  for (const auto& frame : data.frames)
    if (strcmp(frame.function_name.c_str(), wanted) == 0) _exit(0);
  _exit(1);
}

// 0 when the child named the frame; 1 when it did not, 2 without a stack.
int Reap(pid_t child) {
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// Whether a walk from inside a fork handler gets past the C library's fork
// to the plug-in: the raw return addresses only, named by the loader, so that
// no symbol table is read on the way.
std::atomic<bool> g_look_at_fork{false};
std::atomic<bool> g_fork_walk_reaches_plugin{false};
void LookAtTheForkingStack() {
  if (!g_look_at_fork.load()) return;
  uintptr_t pcs[128];
  unwindstack::internal::WalkGeneration generation;
  const size_t count = unwindstack::internal::CollectReturnAddresses(pcs, 128, generation);
  for (size_t i = 0; i < count; ++i) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(pcs[i] - 1), &info) != 0 && info.dli_fname != nullptr &&
        BaseName(info.dli_fname) == BaseName(RELOAD_OMEGA_PATH))
      g_fork_walk_reaches_plugin = true;
  }
}

TEST(ForkWarmUp, TheChildNamesTheForkingStackWithoutReadingAFile) {
  ASSERT_NE(&Unwinder(), nullptr);
  const Call omega = CallOf(RELOAD_OMEGA_PATH);
  ASSERT_NE(omega, nullptr) << dlerror();
  ASSERT_EQ(pthread_atfork(LookAtTheForkingStack, nullptr, nullptr), 0);
  // Forked from inside the plug-in, whose table nobody has read yet; the child
  // unwinds from the same place.
  pid_t child = -1;
  omega(
      [](void* out) {
        g_look_at_fork = true;
        const pid_t pid = fork();
        if (pid == 0) UnwindInChild("reload_omega_hidden");
        g_look_at_fork = false;
        *static_cast<pid_t*>(out) = pid;
      },
      &child);
  const int result = Reap(child);
  if (!g_fork_walk_reaches_plugin)
    GTEST_SKIP() << "here the walker does not get past the C library's fork, so the parent "
                    "cannot name the forking stack for its child (the child exited with "
                 << result << ")";
  EXPECT_EQ(result, 0) << "the child could not name the plug-in's hidden function";
}

TEST(ForkWarmUp, TheChildNamesASkipListedLibraryWithoutReadingAFile) {
  ASSERT_NE(&Unwinder(), nullptr);
  const Call alpha = CallOf(RELOAD_ALPHA_PATH);
  ASSERT_NE(alpha, nullptr) << dlerror();
  // Forked from here, outside the plug-in; the child then calls into it. Its
  // frames lie behind the child's own, so the skip list leaves them in.
  const pid_t child = fork();
  if (child == 0) alpha([](void*) { UnwindInChild("reload_alpha_hidden"); }, nullptr);
  EXPECT_EQ(Reap(child), 0) << "the child could not name the skip-listed library's hidden function";
}

}  // namespace
