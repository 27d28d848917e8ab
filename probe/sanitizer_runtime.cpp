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

int note_runtime(dl_phdr_info* info, size_t, void*) {
  if (info->dlpi_name == nullptr || !is_runtime(info->dlpi_name)) return 0;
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

bool allocating_for_itself() {
  if (__sanitizer_get_ownership == nullptr) return false;
  void* block = calloc(1, 1);
  if (block == nullptr) return false;
  const bool ours = __sanitizer_get_ownership(block) != 0;
  free(block);
  return !ours;
}

}  // namespace

void find_sanitizer_runtime() {
  // Whether the probe comes first: the object that the program's open binds to.
  Dl_info first{}, self{};
  if (dladdr(dlsym(RTLD_DEFAULT, "open"), &first) != 0 &&
      dladdr(reinterpret_cast<void*>(&find_sanitizer_runtime), &self) != 0 &&
      first.dli_fbase == self.dli_fbase)
    dl_iterate_phdr(note_runtime, nullptr);
  g_sanitized = g_range_count != 0 || __sanitizer_get_ownership != nullptr;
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
