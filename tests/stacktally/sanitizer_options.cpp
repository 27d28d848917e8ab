// Stop at the first ThreadSanitizer report: the tests run much of their work in
// forked children that end with _exit, which would otherwise drop the report's
// exit status.
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "halt_on_error=1";
}
#endif
