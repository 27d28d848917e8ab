// A program built with a sanitizer carries its runtime (libasan, libtsan,
// liblsan, libubsan, or clang's runtime linked into the program itself), and
// that runtime makes calls of its own through the same functions the probe
// wraps: its symbolizer opens the program's files and starts a helper
// process over pipes while it writes a report. Those calls are the runtime's,
// not the program's, and recording them is worse than wrong: ThreadSanitizer
// switches the thread to an allocator of its own while it symbolizes, and
// the tracker's recording then frees memory of the other allocator (seen as
// "CHECK failed: sanitizer_allocator_secondary.h", and a hang). So the probe
// lets them through without recording:
//   - a call made from a runtime's own code, when the probe comes before that
//     runtime in the lookup order (then a runtime's call can reach the probe
//     only as its own; coming after the probe, the runtime's interceptors are
//     behind it, and the program's calls reach the probe first);
//   - any call made while an allocation would not come from the sanitizer's
//     heap: the runtime is then at work for itself on this thread (the test
//     that tells a runtime linked into the program apart from the program).
// What it makes then is counted as its own, as the probe's and the tracker's
// are; what it makes through the program's own allocator (AddressSanitizer's
// symbolizer pipes, from a runtime linked into the program) is recorded with
// a stack through the runtime, which stacktally-run sets aside by its frames.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>

#include "account.h"
#include "runtime.h"

extern "C" int __sanitizer_get_ownership(const volatile void* p) __attribute__((weak));

namespace probe {

bool g_sanitized = false;
unsigned char g_sanitizer_owner = 0;

namespace {

struct Range {
  uintptr_t begin, end;
};
constexpr int kRanges = 8;
Range g_ranges[kRanges];
int g_range_count = 0;

bool is_runtime(const char* path) {
  const char* slash = strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  for (const char* prefix : {"libasan.so", "libtsan.so", "liblsan.so", "libubsan.so", "libhwasan.so",
                             "libclang_rt."})
    if (strncmp(name, prefix, strlen(prefix)) == 0) return true;
  return false;
}

// Called for each loaded object in turn, with the probe's own base (its first
// segment's, which is its load address); runtimes before it are passed over.
int note_runtime(dl_phdr_info* info, size_t, void* probe_base) {
  static bool past_the_probe = false;
  if (reinterpret_cast<void*>(info->dlpi_addr) == probe_base) past_the_probe = true;
  if (!past_the_probe || info->dlpi_name == nullptr || !is_runtime(info->dlpi_name)) return 0;
  for (int i = 0; i < info->dlpi_phnum && g_range_count < kRanges; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
    g_ranges[g_range_count++] = {begin, begin + segment.p_memsz};
  }
  return 0;
}

bool from_runtime_code(const void* site) {
  const auto at = reinterpret_cast<uintptr_t>(site);
  for (int i = 0; i < g_range_count; ++i)
    if (at >= g_ranges[i].begin && at < g_ranges[i].end) return true;
  return false;
}

// Whether the allocator the probe reaches is the sanitizer's at all: a
// program may bring its own malloc, and then no allocation tells anything.
bool g_heap_is_the_sanitizers = false;

// An allocation failure says nothing either way: taken as the sanitizer's.
bool owned_by_sanitizer_heap() {
  void* block = calloc(1, 1);
  if (block == nullptr) return true;
  const bool ours = __sanitizer_get_ownership(block) != 0;
  free(block);
  return ours;
}

bool allocating_for_itself() { return g_heap_is_the_sanitizers && !owned_by_sanitizer_heap(); }

}  // namespace

void find_sanitizer_runtime() {
  // The loader's list is in the order of the lookup scope: the program, what
  // is preloaded, then what they need. Only a runtime after the probe is one
  // whose calls reach the probe only as its own.
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&find_sanitizer_runtime), &self) != 0)
    dl_iterate_phdr(note_runtime, self.dli_fbase);
  g_heap_is_the_sanitizers = __sanitizer_get_ownership != nullptr && owned_by_sanitizer_heap();
  g_sanitized = g_range_count != 0 || g_heap_is_the_sanitizers;
  if (g_sanitized) g_sanitizer_owner = account::owner_named("the sanitizer runtime");
}

bool sanitizer_runtime_at_work() { return from_runtime_code(t_state.caller) || allocating_for_itself(); }

}  // namespace probe

// AddressSanitizer's shared runtime refuses to start unless it comes first
// among the libraries, and the preloaded probe comes before it. The check
// guards against a library that would take malloc and its kin away from the
// runtime; the probe defines none of them and hands every call it shares with
// the runtime on to it. stacktally-run turns the check off in ASAN_OPTIONS;
// this default keeps it off where a process of the tree sets ASAN_OPTIONS
// anew for the programs it starts (a test harness does). The runtime reads
// its defaults first, so every setting of the user's still wins, and a
// program that defines this function itself keeps its own.
PROBE_EXPORT const char* __asan_default_options() { return "verify_asan_link_order=0"; }
