// A plug-in that the benchmark opens and closes around each walk, so that
// every walk meets its frames as new: four frames of its own, then the
// benchmark's callback.
extern "C" __attribute__((visibility("default"), noipa)) void bench_plugin_call(
    void (*callback)(void*), void* arg, int levels) {
  if (levels <= 0)
    callback(arg);
  else
    bench_plugin_call(callback, arg, levels - 1);
  __asm__ __volatile__("" ::: "memory");
}
