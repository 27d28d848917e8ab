// Why a stack walk came back empty: the code that called the probe has no
// unwind information (32-bit ARM gcc makes none for C code by default), so no
// walker can step out of it. Not async-signal-safe (it asks the loader).
#ifndef STACKTALLY_PROBE_UNWIND_CAUSE_H
#define STACKTALLY_PROBE_UNWIND_CAUSE_H

#include <stddef.h>
#include <stdint.h>

namespace probe {

// True when the code at return address pc has no unwind entry; object then
// holds the path of the file it lies in.
// base is where that object is loaded.
bool lacks_unwind_info(const void* pc, char* object, size_t size, uintptr_t* base);

}  // namespace probe

#endif  // STACKTALLY_PROBE_UNWIND_CAUSE_H
