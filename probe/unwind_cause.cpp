#include "unwind_cause.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace probe {
namespace {

// The object's path: the loader gives the main program no name of its own, or
// the one it was started by.
void object_of(const void* pc, char* object, size_t size, uintptr_t* base) {
  Dl_info info{};
  const bool found = dladdr(pc, &info) != 0;
  *base = found ? reinterpret_cast<uintptr_t>(info.dli_fbase) : 0;
  // A relative name (the program as it was started) would not survive a
  // change of directory before the report reads the object.
  if (found && info.dli_fname != nullptr && info.dli_fname[0] == '/') {
    const size_t n = strnlen(info.dli_fname, size - 1);
    memcpy(object, info.dli_fname, n);
    object[n] = '\0';
    return;
  }
  const long n = syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", object, size - 1);
  object[n > 0 ? n : 0] = '\0';
}

#if defined(__arm__)
// The C library's lookup of an object's .ARM.exidx table.
using FindExidx = uintptr_t (*)(uintptr_t pc, int* count);

uintptr_t prel31(const uint32_t* at) {
  const uint32_t offset = *at & 0x7fffffffu;
  return reinterpret_cast<uintptr_t>(at) + static_cast<uintptr_t>(static_cast<int32_t>(offset << 1) >> 1);
}

bool has_entry(uintptr_t pc) {
  static const auto find = reinterpret_cast<FindExidx>(dlsym(RTLD_DEFAULT, "__gnu_Unwind_Find_exidx"));
  if (find == nullptr) return true;  // cannot tell: say nothing
  int count = 0;
  const auto* table = reinterpret_cast<const uint32_t*>(find(pc, &count));
  if (table == nullptr || count <= 0) return false;
  // The last entry that starts at or before pc covers it.
  int low = 0, high = count - 1, found = -1;
  while (low <= high) {
    const int mid = low + (high - low) / 2;
    if (prel31(&table[2 * mid]) <= pc) {
      found = mid;
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  constexpr uint32_t kCantUnwind = 1;
  return found >= 0 && table[2 * found + 1] != kCantUnwind;
}
#else
struct EhBases {
  void* tbase;
  void* dbase;
  void* func;
};
using FindFde = const void* (*)(void* pc, EhBases* bases);

bool has_entry(uintptr_t pc) {
  static const auto find = reinterpret_cast<FindFde>(dlsym(RTLD_DEFAULT, "_Unwind_Find_FDE"));
  if (find == nullptr) return true;
  EhBases bases{};
  return find(reinterpret_cast<void*>(pc), &bases) != nullptr;
}
#endif

}  // namespace

bool lacks_unwind_info(const void* pc, char* object, size_t size, uintptr_t* base) {
  if (pc == nullptr || size == 0) return false;
  // A return address: the call lies just before it.
  if (has_entry(reinterpret_cast<uintptr_t>(pc) - 1)) return false;
  object_of(pc, object, size, base);
  return true;
}

}  // namespace probe
