// Sanitizer settings of the dump tests.
//
// The overflow block and the frames in its slots are kept until the process
// ends, by design; LeakSanitizer would report them at exit in every test that
// publishes the block in its own process.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:prepare_block\n";
}

// Sandboxed children end with _exit, which skips the sanitizer's exit-time
// verdict: the first report must end the child itself, with a failing status.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "halt_on_error=1";
}
