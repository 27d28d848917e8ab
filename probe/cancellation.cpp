// Cancellation and the probe's own work. A thread cancelled in the middle of
// the probe's work (the walker reads files on first sight of an object, and
// open, read and close are cancellation points) would unwind out of a slot it
// holds, or through a wrapper that the C library declares noexcept, which ends
// the process. So the probe's work runs with cancellation off, but turning it
// off and on again is two atomic read-modify-writes a scope, and most programs
// never cancel a thread.
//
// Until the program's first pthread_cancel no thread can have a cancellation
// pending, and Work leaves the state alone. That first call, before it asks
// for the cancellation, closes the gate as a fork does and waits for every
// scope of the probe's work in flight, each of which might have been entered
// with cancellation on; every scope entered after it turns cancellation off.
// A second caller that comes while the first one waits waits too, so no
// cancellation reaches the C library before the wait is over. What the C
// library cancels itself (its own helper threads, which run none of the
// program's calls) it does without this call, and needs none of it.
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include "runtime.h"

namespace probe {

std::atomic<int> g_cancellation{kNoCancellation};

namespace {

// As long as a fork waits for the recordings in flight.
constexpr long kWaitNs = 2'000'000'000;

// Work of this thread's that a handler interrupted is not waited for: no
// cancellation of this call's is for this thread.
void drain_work_in_flight() {
  g_gate.fetch_add(1, std::memory_order_seq_cst);
  wait_for_work_in_flight();
  g_cancellation.store(kCancellationOn, std::memory_order_seq_cst);
  g_gate.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace

}  // namespace probe

PROBE_EXPORT int pthread_cancel(pthread_t thread) {
  static probe::Real<decltype(&::pthread_cancel)> real{"pthread_cancel"};
  using probe::g_cancellation;
  if (g_cancellation.load(std::memory_order_acquire) != probe::kCancellationOn) {
    // The wait itself must not be where this thread is cancelled.
    int state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    int expected = probe::kNoCancellation;
    if (g_cancellation.compare_exchange_strong(expected, probe::kCancellationDraining,
                                               std::memory_order_seq_cst)) {
      probe::drain_work_in_flight();
    } else {
      timespec pause{0, 20'000};
      for (long waited = 0; g_cancellation.load(std::memory_order_acquire) != probe::kCancellationOn &&
                            waited < probe::kWaitNs;
           waited += pause.tv_nsec)
        nanosleep(&pause, nullptr);
    }
    pthread_setcancelstate(state, nullptr);
  }
  auto next = real.get();
  return next != nullptr ? next(thread) : ESRCH;
}
