/*
 * Puts two known frames between a caller and the callback it passes.
 */
#include "probe_api.h"

PROBE_EXPORT void late_inner(ProbeCallback callback, void* arg) {
  callback(arg);
  PROBE_AFTER_CALL();
}

PROBE_EXPORT void late_call(ProbeCallback callback, void* arg) {
  late_inner(callback, arg);
  PROBE_AFTER_CALL();
}
