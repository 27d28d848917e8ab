// --every N: reports on a fixed schedule. Waiting N seconds afresh after each
// signal the wrapper takes (a child's SIGCHLD, a --signal report) would put the
// next report off for as long as signals keep coming; the deadline instead
// moves only when a report is due.
#ifndef STACKTALLY_RUN_PERIOD_H
#define STACKTALLY_RUN_PERIOD_H

#include <time.h>

namespace stacktally_run {

class Period {
 public:
  explicit Period(long seconds) : seconds_(seconds) {
    clock_gettime(CLOCK_MONOTONIC, &next_);
    next_.tv_sec += seconds_;
  }
  // True when a report is due now; the next deadline is then one period on
  // (or one period from now, after a pause longer than a period: the reports
  // missed are not made up in a burst).
  bool due() {
    const timespec now = clock_now();
    if (before(now, next_)) return false;
    next_.tv_sec += seconds_;
    if (!before(now, next_)) {
      next_ = now;
      next_.tv_sec += seconds_;
    }
    return true;
  }
  // What is left until the deadline, for sigtimedwait.
  timespec left() const {
    const timespec now = clock_now();
    timespec out{0, 0};
    if (!before(now, next_)) return out;
    out.tv_sec = next_.tv_sec - now.tv_sec;
    out.tv_nsec = next_.tv_nsec - now.tv_nsec;
    if (out.tv_nsec < 0) {
      out.tv_nsec += 1000000000L;
      --out.tv_sec;
    }
    return out;
  }

 private:
  static timespec clock_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
  }
  static bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
  }
  long seconds_;
  timespec next_{};
};

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_PERIOD_H
