// The calls that set the descriptor limit: the reserve must stay below it, or
// a process that lowered its limit and then ran out would give up a number it
// cannot use. Not lines of the wrappers' table: they make no descriptor.
#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include "reserve.h"
#include "runtime.h"

namespace probe {
namespace {

// prlimit names a process: only this one's limit is the reserve's.
bool names_this_process(pid_t pid) { return pid == 0 || pid == getpid(); }

template <typename Fn, typename... A>
int set_and_follow(Real<Fn>& real, bool nofile, A... a) {
  const Fn next = real.get();
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int result = next(a...);
  if (result == 0 && nofile) {
    const int saved = errno;
    reserve::limit_changed();
    errno = saved;
  }
  return result;
}

}  // namespace
}  // namespace probe

#pragma GCC diagnostic ignored "-Wignored-attributes"

PROBE_EXPORT int setrlimit(__rlimit_resource_t resource, const rlimit* limit)
    noexcept(probe::Nothrow<decltype(&::setrlimit)>::value) {
  static probe::Real<decltype(&::setrlimit)> real{"setrlimit"};
  return probe::set_and_follow(real, resource == RLIMIT_NOFILE, resource, limit);
}

PROBE_EXPORT int setrlimit64(__rlimit_resource_t resource, const rlimit64* limit)
    noexcept(probe::Nothrow<decltype(&::setrlimit64)>::value) {
  static probe::Real<decltype(&::setrlimit64)> real{"setrlimit64"};
  return probe::set_and_follow(real, resource == RLIMIT_NOFILE, resource, limit);
}

PROBE_EXPORT int prlimit(pid_t pid, enum __rlimit_resource resource, const rlimit* limit, rlimit* old)
    noexcept(probe::Nothrow<decltype(&::prlimit)>::value) {
  static probe::Real<decltype(&::prlimit)> real{"prlimit"};
  return probe::set_and_follow(real, resource == RLIMIT_NOFILE && limit != nullptr && probe::names_this_process(pid),
                               pid, resource, limit, old);
}

PROBE_EXPORT int prlimit64(pid_t pid, enum __rlimit_resource resource, const rlimit64* limit, rlimit64* old)
    noexcept(probe::Nothrow<decltype(&::prlimit64)>::value) {
  static probe::Real<decltype(&::prlimit64)> real{"prlimit64"};
  return probe::set_and_follow(real, resource == RLIMIT_NOFILE && limit != nullptr && probe::names_this_process(pid),
                               pid, resource, limit, old);
}
