// The calls that set the descriptor limit: the reserve must stay below it, or
// a process that lowered its limit and then ran out would give up a number it
// cannot use. Not lines of the wrappers' table: they make no descriptor.
//
// Straight to the kernel (prlimit64), as the C library's own do, rather than
// through the next definition: a sanitizer's runtime sets its limits before it
// is initialised itself, and neither the loader's lookup nor any code it
// instruments may run then. Built without sanitizer instrumentation too.
#include <errno.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "raw_syscall.h"
#include "reserve.h"
#include "runtime.h"

namespace probe {
namespace {

// The system call's layout, 64-bit on every target.
struct Limit64 {
  unsigned long long soft, hard;
};

constexpr unsigned long long kInfinity64 = ~0ull;

unsigned long long widen(rlim_t value) {
  return value == RLIM_INFINITY ? kInfinity64 : static_cast<unsigned long long>(value);
}

rlim_t narrow(unsigned long long value) {
  return value > static_cast<unsigned long long>(static_cast<rlim_t>(~rlim_t{0})) ? RLIM_INFINITY
                                                                                     : static_cast<rlim_t>(value);
}

int set_limit(pid_t pid, int resource, const Limit64* limit, Limit64* old) {
  const long result = fieldprobe::raw_syscall(SYS_prlimit64, pid, resource, reinterpret_cast<long>(limit),
                                              reinterpret_cast<long>(old));
  if (fieldprobe::raw_failed(result)) {
    errno = static_cast<int>(-result);
    return -1;
  }
  // Only this process's limit is the reserve's.
  if (limit != nullptr && resource == RLIMIT_NOFILE &&
      (pid == 0 || pid == static_cast<pid_t>(fieldprobe::raw_syscall(SYS_getpid)))) {
    const int saved = errno;
    reserve::limit_changed();
    errno = saved;
  }
  return 0;
}

int set_narrow(pid_t pid, int resource, const rlimit* limit, rlimit* old) {
  Limit64 wide{}, before{};
  if (limit != nullptr) wide = Limit64{widen(limit->rlim_cur), widen(limit->rlim_max)};
  const int result = set_limit(pid, resource, limit != nullptr ? &wide : nullptr, old != nullptr ? &before : nullptr);
  if (result == 0 && old != nullptr) {
    old->rlim_cur = narrow(before.soft);
    old->rlim_max = narrow(before.hard);
  }
  return result;
}

}  // namespace
}  // namespace probe

PROBE_EXPORT int setrlimit(__rlimit_resource_t resource, const rlimit* limit) noexcept {
  return probe::set_narrow(0, resource, limit, nullptr);
}

PROBE_EXPORT int setrlimit64(__rlimit_resource_t resource, const rlimit64* limit) noexcept {
  return probe::set_limit(0, resource, reinterpret_cast<const probe::Limit64*>(limit), nullptr);
}

PROBE_EXPORT int prlimit(pid_t pid, enum __rlimit_resource resource, const rlimit* limit, rlimit* old) noexcept {
  return probe::set_narrow(pid, resource, limit, old);
}

PROBE_EXPORT int prlimit64(pid_t pid, enum __rlimit_resource resource, const rlimit64* limit,
                           rlimit64* old) noexcept {
  return probe::set_limit(pid, resource, reinterpret_cast<const probe::Limit64*>(limit),
                          reinterpret_cast<probe::Limit64*>(old));
}
