#include "library_text.h"

#include <dlfcn.h>
#include <link.h>
#include <stdint.h>

#include <atomic>

#include <async_safe/log.h>

namespace probe {
namespace {

// The library's executable segments; a linker may split its code in two.
constexpr int kSegments = 4;
struct Bounds {
  uintptr_t low[kSegments];
  uintptr_t high[kSegments];
  int count;
};
Bounds g_bounds;
std::atomic<int> g_state{0};  // 0 unread, 1 being read, 2 read

struct Search {
  uintptr_t base;
  Bounds* bounds;
};

int visit(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  if (info->dlpi_addr != search->base) return 0;
  for (int i = 0; i < info->dlpi_phnum && search->bounds->count < kSegments; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    const int k = search->bounds->count++;
    search->bounds->low[k] = info->dlpi_addr + segment.p_vaddr;
    search->bounds->high[k] = info->dlpi_addr + segment.p_vaddr + segment.p_memsz;
  }
  return 1;
}

void read_bounds() {
  int state = 0;
  if (!g_state.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) return;
  Dl_info info{};
  const void* writer = reinterpret_cast<const void*>(&async_safe_format_log);
  if (dladdr(writer, &info) != 0) {
    Search search{reinterpret_cast<uintptr_t>(info.dli_fbase), &g_bounds};
    // dli_fbase is the load address of an ELF header; dlpi_addr the bias.
    // They agree for a shared object linked at 0, which libstacktally is.
    dl_iterate_phdr(visit, &search);
  }
  g_state.store(2, std::memory_order_release);
}

// Read before the program's code runs, so that a signal handler never does it.
__attribute__((constructor(101))) void read_at_load() { read_bounds(); }

}  // namespace

bool in_library_text(const void* address) {
  if (g_state.load(std::memory_order_acquire) != 2) read_bounds();
  if (g_state.load(std::memory_order_acquire) != 2) return false;
  const auto at = reinterpret_cast<uintptr_t>(address);
  for (int k = 0; k < g_bounds.count; ++k)
    if (at >= g_bounds.low[k] && at < g_bounds.high[k]) return true;
  return false;
}

}  // namespace probe
