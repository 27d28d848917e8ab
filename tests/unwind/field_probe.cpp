/*
 * Nested calls of known shape for an unwinder to walk, either around a callback or down a chosen
 * depth to Unwind, whose result is handed back up unchanged.
 */
#include "probe_api.h"

PROBE_EXPORT void probe_inner(ProbeCallback callback, void* arg) {
  callback(arg);
  PROBE_AFTER_CALL();
}

PROBE_EXPORT void probe_outer(ProbeCallback callback, void* arg) {
  probe_inner(callback, arg);
  PROBE_AFTER_CALL();
}

PROBE_EXPORT bool probe_unwind_here(unwindstack::AndroidUnwinder* unwinder,
                                    unwindstack::AndroidUnwinderData* data) {
  // Held in a local so that PROBE_AFTER_CALL stands between the call and the return.
  const bool ok = unwinder->Unwind(*data);
  PROBE_AFTER_CALL();
  return ok;
}

PROBE_EXPORT bool probe_recurse(unwindstack::AndroidUnwinder* unwinder,
                                unwindstack::AndroidUnwinderData* data, int depth) {
  // Depth 2 enters this function three times (2, 1, 0) before the unwind; zero or less goes
  // straight to it.
  const bool ok = depth > 0 ? probe_recurse(unwinder, data, depth - 1)
                            : probe_unwind_here(unwinder, data);
  PROBE_AFTER_CALL();
  return ok;
}

PROBE_EXPORT bool probe_unwind(unwindstack::AndroidUnwinder* unwinder,
                               unwindstack::AndroidUnwinderData* data, int depth) {
  const bool ok = probe_recurse(unwinder, data, depth);
  PROBE_AFTER_CALL();
  return ok;
}
