// Names the code at a return address from the loaded objects' symbol tables.
// This is the address cache's slow path: it takes a lock, may walk the loader's
// list of objects, read ELF files and allocate. Everything it hands out lives
// until the process ends.
#ifndef STACKTALLY_UNWIND_SYMBOLIZER_H
#define STACKTALLY_UNWIND_SYMBOLIZER_H

#include <cstdint>

#include "unwindstack/android_unwinder.h"

namespace unwindstack::internal {

// Walks the loaded objects now, so that the first resolution does not.
void PrepareSymbolizer();

// The frame of return address pc: the function holding pc - 1, pc's offset from
// its start, and the mapping. Thread-safe.
FrameData ResolveReturnAddress(uintptr_t pc);

}  // namespace unwindstack::internal

#endif  // STACKTALLY_UNWIND_SYMBOLIZER_H
