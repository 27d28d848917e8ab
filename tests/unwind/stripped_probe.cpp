#include "probe_api.h"

// Hidden and static: once .symtab is stripped, no symbol covers these.
static PROBE_KEEP_FRAME void stripped_inner(ProbeCallback callback, void* arg) {
  callback(arg);
  PROBE_AFTER_CALL();
}

static PROBE_KEEP_FRAME void stripped_middle(ProbeCallback callback, void* arg) {
  stripped_inner(callback, arg);
  PROBE_AFTER_CALL();
}

PROBE_EXPORT void stripped_call(ProbeCallback callback, void* arg) {
  stripped_middle(callback, arg);
  PROBE_AFTER_CALL();
}
