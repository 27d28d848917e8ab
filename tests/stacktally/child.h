// Runs a piece of a test in a fresh child process.
//
// The table is process-wide and its overflow block, once published, stays for
// the life of the process; a case that needs "no block yet" needs a process of
// its own. The child runs the body with the usual gtest assertions (their
// messages appear in the output as the child prints them) and its exit status
// carries the verdict back.
#ifndef STACKTALLY_TESTS_CHILD_H
#define STACKTALLY_TESTS_CHILD_H

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace child {

inline std::string describe(int status) {
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Waits for pid, repeating on EINTR; -1 when waitpid fails.
inline int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Runs body in a forked child and fails the current test unless the child
// passed every assertion and exited normally.
template <typename Body>
void run(Body&& body) {
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_NE(pid, -1) << strerror(errno);
  if (pid == 0) {
    body();
    fflush(nullptr);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  const int status = wait_for(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << describe(status);
}

// True under qemu-user or a sanitizer, where loops are scaled down.
inline constexpr bool kSlowTarget =
#if defined(STACKTALLY_EMULATED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

}  // namespace child

#endif  // STACKTALLY_TESTS_CHILD_H
