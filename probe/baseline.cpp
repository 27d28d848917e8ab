// The baseline: descriptors a program holds once its start-up is over (its
// configuration, its listening sockets, its log) are no leak, and the report
// leaves them out. A program marks that moment itself by calling
// stacktally_baseline(), declared weak on its side so that without the probe
// the call is a test of a null pointer; or stacktally-run sets a deadline,
// STACKTALLY_PROBE_BASELINE_AT (nanoseconds on CLOCK_MONOTONIC, which every
// process of the tree shares), and the mark is made at the first descriptor
// made after it, or at the dump if none was.
//
// Marking at the next descriptor rather than from a timer keeps the probe
// free of threads and timers of its own, and is exact all the same: nothing
// the probe sees is made between the deadline and that descriptor.
#include <stdlib.h>
#include <time.h>

#include <atomic>

#include "account.h"
#include "runtime.h"

namespace probe {
namespace {

std::atomic<long long> g_baseline_at{0};  // 0: no deadline, or it has been marked

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

void baseline_init() {
  const char* at = getenv("STACKTALLY_PROBE_BASELINE_AT");
  if (at == nullptr || *at == '\0') return;
  char* end = nullptr;
  const long long deadline = strtoll(at, &end, 10);
  if (*end == '\0' && deadline > 0) g_baseline_at.store(deadline, std::memory_order_relaxed);
}

void baseline_if_due() {
  long long at = g_baseline_at.load(std::memory_order_relaxed);
  if (at == 0 || monotonic_ns() < at) return;
  // One thread marks; the others go on, as their descriptors are newer anyway.
  if (g_baseline_at.compare_exchange_strong(at, 0, std::memory_order_relaxed)) account::mark_baseline();
}

}  // namespace probe

PROBE_EXPORT void stacktally_baseline(void) {
  if (probe::in_vfork_child()) return;
  const int saved_errno = errno;
  probe::account::mark_baseline();
  errno = saved_errno;
}
