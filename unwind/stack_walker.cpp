#include "stack_walker.h"

#include <dlfcn.h>
#include <unwind.h>


namespace unwindstack::internal {
namespace {

inline uintptr_t CodeAddress(uintptr_t pc) {
#if defined(__arm__)
  return pc & ~uintptr_t{1};
#else
  return pc;
#endif
}

// The compiler runtime's walker, taken from libgcc_s by name as glibc's
// backtrace() does: other unwinders (nongnu libunwind among them) export
// _Unwind_Backtrace too, and a process that loads one first would otherwise
// hand us a walker dozens of times slower.
struct CompilerRuntime {
  using Backtrace = _Unwind_Reason_Code (*)(_Unwind_Trace_Fn, void*);
#if defined(__arm__)
  using GetRegister = _Unwind_VRS_Result (*)(_Unwind_Context*, _Unwind_VRS_RegClass, uint32_t,
                                             _Unwind_VRS_DataRepresentation, void*);
#else
  using GetRegister = _Unwind_Ptr (*)(_Unwind_Context*);
#endif
  Backtrace backtrace = nullptr;
  GetRegister get_pc = nullptr;

  CompilerRuntime() {
    void* library = dlopen("libgcc_s.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) library = dlopen("libgcc_s.so.1", RTLD_NOW);
    if (library != nullptr) {
      backtrace = reinterpret_cast<Backtrace>(dlsym(library, "_Unwind_Backtrace"));
#if defined(__arm__)
      get_pc = reinterpret_cast<GetRegister>(dlsym(library, "_Unwind_VRS_Get"));
#else
      get_pc = reinterpret_cast<GetRegister>(dlsym(library, "_Unwind_GetIP"));
#endif
    }
    if (backtrace == nullptr || get_pc == nullptr) {  // no libgcc_s: the one we link
      backtrace = &_Unwind_Backtrace;
#if defined(__arm__)
      get_pc = &_Unwind_VRS_Get;
#else
      get_pc = &_Unwind_GetIP;
#endif
    }
  }

  uintptr_t Pc(_Unwind_Context* context) const {
#if defined(__arm__)
    uint32_t pc = 0;
    get_pc(context, _UVRSC_CORE, 15, _UVRSD_UINT32, &pc);
    return pc;
#else
    return get_pc(context);
#endif
  }
};

const CompilerRuntime& Runtime() {
  static const CompilerRuntime runtime;
  return runtime;
}

struct Collector {
  const CompilerRuntime* runtime;
  uintptr_t* out;
  size_t capacity;
  size_t count;
};

_Unwind_Reason_Code CollectOne(_Unwind_Context* context, void* arg) {
  auto& collector = *static_cast<Collector*>(arg);
  if (collector.count == collector.capacity) return _URC_END_OF_STACK;
  const uintptr_t pc = CodeAddress(collector.runtime->Pc(context));
  if (pc == 0) return _URC_END_OF_STACK;
  collector.out[collector.count++] = pc;
  return _URC_NO_REASON;
}

}  // namespace

[[gnu::noinline]] size_t CollectWithCompilerRuntime(uintptr_t* out, size_t capacity) {
  const CompilerRuntime& runtime = Runtime();
  Collector collector{&runtime, out, capacity, 0};
  runtime.backtrace(CollectOne, &collector);
  return collector.count;
}

}  // namespace unwindstack::internal
