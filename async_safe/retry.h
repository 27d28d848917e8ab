// The one EINTR loop of the project, for the async-safe writer and for the
// tools alike, so that a fix to how a call is repeated lands once.
#ifndef ASYNC_SAFE_RETRY_H
#define ASYNC_SAFE_RETRY_H

#include <errno.h>

namespace async_safe {

// Issues call() again for as long as it fails with EINTR, with no limit: a
// signal storm delays a record but never loses or duplicates it.
template <typename Call>
inline auto retry_on_eintr(Call call) noexcept {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace async_safe

#endif  // ASYNC_SAFE_RETRY_H
