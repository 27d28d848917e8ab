// A parent that has recorded a few stacks forks children that end in
// different ways, and prints the median page faults of each kind of child:
//   <plain _exit> <exit> <dump, then _exit>
// What a child pays above the plain _exit is what its exit-time handlers (the
// table's teardown among them) or its dump wrote to pages it shares with the
// parent. Kept out of the test binary, whose own exit-time destructors would
// add their heap's pages to the count.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <stacktally/stacktally.h>

namespace {

enum class End { kPlainExit, kExit, kDumpThenExit };

long child_faults(End end) {
  const pid_t pid = fork();
  if (pid == 0) {
    switch (end) {
      case End::kPlainExit: _exit(0);
      case End::kExit: exit(0);
      case End::kDumpThenExit: dump_backtraces(nullptr); _exit(0);
    }
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return -1;
  return usage.ru_minflt;
}

long median_faults(End end, int rounds) {
  std::vector<long> faults;
  for (int i = 0; i < rounds; ++i) {
    const long n = child_faults(end);
    if (n < 0) return -1;
    faults.push_back(n);
  }
  std::sort(faults.begin(), faults.end());
  return faults[faults.size() / 2];
}

}  // namespace

int main() {
  // The dump's records go to standard error when no log daemon listens.
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDERR_FILENO);
  // Slots that a recording filled, on the first page of the table, and one far
  // from them whose reserved array a caller wrote into.
  for (int index = 0; index < 4; ++index) add_backtrace(index);
  {
    BtEntry* entry = stack_traces.at(3000);
    std::lock_guard<std::mutex> lock(entry->mutex);
    entry->frames.assign(3, unwindstack::FrameData{});
  }
  // A first dump in the parent, so that its own memory is as a child finds it
  // in a process that dumped before.
  dump_backtraces(nullptr);
  constexpr int kRounds = 15;
  const long plain = median_faults(End::kPlainExit, kRounds);
  const long exited = median_faults(End::kExit, kRounds);
  const long dumped = median_faults(End::kDumpThenExit, kRounds);
  printf("%ld %ld %ld\n", plain, exited, dumped);
  return plain < 0 || exited < 0 || dumped < 0 ? 1 : 0;
}
