// Whether an address lies in the code of the library's own log writer
// (libstacktally.so): the probe redirects the library's log calls, and only
// those, so that the program's own calls of the same kind meet the C library
// as they would bare.
#ifndef STACKTALLY_PROBE_LIBRARY_TEXT_H
#define STACKTALLY_PROBE_LIBRARY_TEXT_H

namespace probe {

// Async-signal-safe once the probe has started (the bounds are read at load);
// before that, the first call reads them through the loader.
bool in_library_text(const void* address);

}  // namespace probe

#endif  // STACKTALLY_PROBE_LIBRARY_TEXT_H
