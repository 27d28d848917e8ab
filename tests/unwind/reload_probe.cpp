// A plug-in built twice, with RELOAD_WORD alpha and omega: the two builds have
// the same segment layout (names of the same length) and different names, as
// a rebuild of a library with the same layout would.
#include "probe_api.h"

#define RELOAD_JOIN2(a, b, c) a##b##c
#define RELOAD_JOIN(a, b, c) RELOAD_JOIN2(a, b, c)
#define RELOAD_NAME(part) RELOAD_JOIN(reload_, RELOAD_WORD, part)

// Only the file's .symtab names this one; the loader does not know it.
extern "C" __attribute__((visibility("hidden"))) PROBE_KEEP_FRAME void RELOAD_NAME(_hidden)(
    ProbeCallback callback, void* arg) {
  callback(arg);
  PROBE_AFTER_CALL();
}

PROBE_EXPORT void RELOAD_NAME(_outer)(ProbeCallback callback, void* arg) {
  RELOAD_NAME(_hidden)(callback, arg);
  PROBE_AFTER_CALL();
}

PROBE_EXPORT void reload_call(ProbeCallback callback, void* arg) {
  RELOAD_NAME(_outer)(callback, arg);
  PROBE_AFTER_CALL();
}
