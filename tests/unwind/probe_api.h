// Functions of the unwinder's test programs and their probe libraries: each one
// keeps its own frame (no inlining, cloning, folding or tail call) so that a
// stack through them is known in advance.
#ifndef STACKTALLY_TESTS_UNWIND_PROBE_API_H
#define STACKTALLY_TESTS_UNWIND_PROBE_API_H

#include "unwindstack/android_unwinder.h"

#if defined(__clang__)
#define PROBE_KEEP_FRAME __attribute__((noinline, disable_tail_calls))
#else
#define PROBE_KEEP_FRAME __attribute__((noipa))
#endif
#define PROBE_EXPORT extern "C" __attribute__((visibility("default"))) PROBE_KEEP_FRAME

// Placed after a call, so that the call is not the last thing its caller does
// and keeps the caller's frame (no tail call).
#define PROBE_AFTER_CALL() __asm__ __volatile__("" ::: "memory")

using ProbeCallback = void (*)(void* arg);

// libfieldprobe.so (a skip-listed name): probe_outer -> probe_inner -> callback.
PROBE_EXPORT void probe_outer(ProbeCallback callback, void* arg);
PROBE_EXPORT void probe_inner(ProbeCallback callback, void* arg);
// libfieldprobe.so unwinding itself: probe_unwind -> probe_recurse x depth ->
// probe_unwind_here -> unwinder->Unwind, so that the leading frames all lie in it.
PROBE_EXPORT bool probe_unwind(unwindstack::AndroidUnwinder* unwinder,
                               unwindstack::AndroidUnwinderData* data, int depth);

// libstrippedprobe.so, stripped of .symtab: stripped_call is exported (in
// .dynsym) and calls two hidden functions, the inner one calling back.
PROBE_EXPORT void stripped_call(ProbeCallback callback, void* arg);

// liblateprobe.so, opened at run time: late_call -> late_inner -> callback.
using LateCall = void (*)(ProbeCallback callback, void* arg);

#endif  // STACKTALLY_TESTS_UNWIND_PROBE_API_H
