// Source locations for the report: function, file and line of a frame, inlined
// frames included, read from DWARF with elfutils' libdw.
//
// A frame is given as an object file and a position in it. Two ways in:
//   at_file_offset  the byte offset in the file, pc - mapping start + mapping's
//                   file offset: what a process can work out from its own
//                   mapping records, and what the probe keeps for each frame.
//   at_address      the link-time address (pc - load bias), the number
//                   `addr2line -e` and `nm` speak.
// A file offset is turned into an address through the loadable segments of the
// object's program headers; the two agree for most executables and libraries,
// but not for every segment layout.
//
// Debug information is found the way the rest of the system finds it: in the
// object itself, through its build-id under /usr/lib/debug/.build-id (or the
// directories given), through .gnu_debuglink, and from a debuginfod server when
// DEBUGINFOD_URLS is set.
//
// Every object is opened once, on first use, and kept with libdw's own indexes;
// every address once looked up is remembered. Not thread-safe: one Symbolizer
// per thread.
//
// Example:
//   stacktally_symbolize::Symbolizer symbolizer;
//   const auto where = symbolizer.at_file_offset("/usr/bin/make", 0x1a2b3, true);
//   for (const auto& frame : where.frames)   // innermost first
//     printf("%s %s:%d\n", frame.function.c_str(), frame.file.c_str(), frame.line);
#ifndef STACKTALLY_TOOLS_SYMBOLIZE_H
#define STACKTALLY_TOOLS_SYMBOLIZE_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace stacktally_symbolize {

struct SourceFrame {
  // The linkage (mangled) name where there is one, else the plain name; empty
  // when nothing names the code. Demangling is the caller's business.
  std::string function;
  std::string file;  // empty when there is no line information
  int line = 0;      // 0 when unknown
  int column = 0;    // 0 when unknown
};

struct Location {
  // Innermost first, as `addr2line -i -f` prints them: frames[0] is the code at
  // the address (an inlined function if it was inlined) with the address's own
  // line; each later frame is the function the previous one was inlined into,
  // with the line of that call. Empty when the object could not be read or no
  // symbol covers the address.
  std::vector<SourceFrame> frames;
  // The link-time address looked up (after the return-address adjustment).
  uint64_t address = 0;
  // Why frames is empty, when it is: the object could not be opened, the
  // offset lies in no loadable segment...
  std::string error;
};

class Symbolizer {
 public:
  // debug_dirs: where to look for separate debug files, in libdw's form
  // ("/usr/lib/debug", several joined with ':'); empty for libdw's default,
  // which reads /usr/lib/debug and the object's own directory.
  explicit Symbolizer(std::string debug_dirs = "");
  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // return_address: the position is a return address, as every frame of a
  // walked stack but a signal frame is. The code that made the call ends one
  // byte earlier, and may belong to another line or even another function
  // (a call that ends its function), so that byte is looked up.
  const Location& at_file_offset(const std::string& object, uint64_t offset, bool return_address);
  const Location& at_address(const std::string& object, uint64_t address, bool return_address);

  // The link-time address of the function called name in object, as its
  // symbol table gives it (.symtab, else .dynsym; a separate debug file's when
  // the object has none of its own), for a frame that an unwinder named by
  // that symbol and an offset from its start. Where several functions share
  // the name (local functions of different files), the first whose size
  // covers offset, else the first of them. False when none has the name. The
  // table is read once per object.
  bool function_address(const std::string& object, const std::string& name, uint64_t offset,
                        uint64_t* address);

  // How many objects have been opened (each one once), for tests and the
  // benchmark.
  size_t objects_opened() const { return objects_.size(); }

  struct Object;

 private:
  Object& object(const std::string& path);

  std::string debug_dirs_;
  std::unordered_map<std::string, std::unique_ptr<Object>> objects_;
};

// The text for a frame that nothing names: the object's path and the offset in
// it, which `addr2line -e OBJECT` takes for most objects: "/lib/libc.so.6+0x271ca".
std::string unnamed_frame(const std::string& object, uint64_t offset);

}  // namespace stacktally_symbolize

#endif  // STACKTALLY_TOOLS_SYMBOLIZE_H
