#include "symbolize.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>
#include <stdio.h>
#include <string.h>

#include <cerrno>

namespace stacktally_symbolize {

struct Symbolizer::Object {
  // Each object gets a session of its own: its addresses are then its own
  // link-time addresses, and nothing another object does can disturb them.
  Dwfl* dwfl = nullptr;
  Dwfl_Module* module = nullptr;
  Dwarf_Addr bias = 0;  // module address = link-time address + bias
  struct Segment {
    uint64_t offset, address, size;
  };
  std::vector<Segment> segments;
  Location failed;  // what every lookup gives when the object cannot be read
  std::unordered_map<uint64_t, Location> memo;     // by address looked up
  std::unordered_map<uint64_t, Location> outside;  // by offset, for offsets in no segment
  // libdw keeps pointers to the callbacks and to the search path, not copies.
  Dwfl_Callbacks callbacks{};
  std::string debug_path;
  char* debug_path_c = nullptr;

  ~Object() {
    if (dwfl != nullptr) dwfl_end(dwfl);
  }
};

namespace {

std::string hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// The name a DIE's function goes by: the linkage name where there is one (it
// may sit on the abstract origin or the declaration), else the plain name.
std::string die_function(Dwarf_Die* die, bool* linkage) {
  Dwarf_Attribute attribute;
  for (unsigned name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name, DW_AT_name}) {
    if (dwarf_attr_integrate(die, name, &attribute) != nullptr) {
      if (const char* text = dwarf_formstring(&attribute)) {
        *linkage = name != DW_AT_name;
        return text;
      }
    }
  }
  *linkage = false;
  return {};
}

// ARM's mapping symbols ($a, $t, $d and their "$t.N" forms) mark where code
// of one kind starts; they name nothing, yet sit at every function's start.
bool mapping_symbol(const char* name) {
  return name[0] == '$' && name[1] != '\0' && (name[2] == '\0' || name[2] == '.');
}

// The function symbol around at, its start in *start.
const char* function_symbol(Dwfl_Module* module, Dwarf_Addr at, Dwarf_Addr* start) {
  GElf_Off offset = 0;
  GElf_Sym symbol;
  const char* name = dwfl_module_addrinfo(module, at, &offset, &symbol, nullptr, nullptr, nullptr);
  if (name != nullptr && !mapping_symbol(name)) {
    *start = at - offset;
    return name;
  }
  // libdw gave the mapping symbol: look for the sized function symbol itself.
  const int count = dwfl_module_getsymtab(module);
  const char* best = nullptr;
  for (int i = 1; i < count; ++i) {
    GElf_Addr value = 0;
    const char* candidate = dwfl_module_getsym_info(module, i, &symbol, &value, nullptr, nullptr,
                                                    nullptr);
    if (candidate == nullptr || GELF_ST_TYPE(symbol.st_info) != STT_FUNC ||
        mapping_symbol(candidate)) {
      continue;
    }
    value &= ~GElf_Addr{1};  // a Thumb symbol's mode bit
    if (value <= at && at - value < symbol.st_size && (best == nullptr || value > *start)) {
      best = candidate;
      *start = value;
    }
  }
  return best;
}

// The symbol that starts where function does: C++ functions of internal
// linkage carry no linkage name in DWARF, but their symbol has it, and a
// compiler's clone (name.constprop.0) is told from the original only there.
const char* symbol_of(Dwfl_Module* module, Dwarf_Die* function, Dwarf_Addr cu_bias,
                      Dwarf_Addr at) {
  Dwarf_Addr entry = 0;
  Dwarf_Addr start = 0;
  if (dwarf_entrypc(function, &entry) != 0) return nullptr;
  const char* name = function_symbol(module, at, &start);
  // Compared without a Thumb symbol's mode bit.
  if (name == nullptr || (start | 1) != ((entry + cu_bias) | 1)) return nullptr;
  return name;
}

// A relative source name is relative to the compilation directory, which may
// itself be relative (to the build's root, as in Debian's C library).
std::string joined(const char* dir, const char* file) {
  if (file[0] == '/' || dir == nullptr || dir[0] == '\0') return file;
  return std::string(dir) + "/" + file;
}

const char* comp_dir(Dwarf_Die* cu) {
  Dwarf_Attribute attribute;
  return dwarf_attr(cu, DW_AT_comp_dir, &attribute) != nullptr ? dwarf_formstring(&attribute)
                                                                : nullptr;
}

// Where an inlined function was called: the file and line of that call in the
// function it was inlined into.
void call_site(Dwarf_Die* cu, Dwarf_Die* inlined, SourceFrame* into) {
  Dwarf_Attribute attribute;
  Dwarf_Word value = 0;
  into->file.clear();
  into->line = into->column = 0;
  if (dwarf_attr(inlined, DW_AT_call_file, &attribute) != nullptr &&
      dwarf_formudata(&attribute, &value) == 0) {
    Dwarf_Files* files = nullptr;
    size_t count = 0;
    if (dwarf_getsrcfiles(cu, &files, &count) == 0 && value < count) {
      if (const char* name = dwarf_filesrc(files, value, nullptr, nullptr)) {
        into->file = joined(comp_dir(cu), name);
      }
    }
  }
  if (dwarf_attr(inlined, DW_AT_call_line, &attribute) != nullptr &&
      dwarf_formudata(&attribute, &value) == 0) {
    into->line = static_cast<int>(value);
  }
  if (dwarf_attr(inlined, DW_AT_call_column, &attribute) != nullptr &&
      dwarf_formudata(&attribute, &value) == 0) {
    into->column = static_cast<int>(value);
  }
}

void line_of(Dwfl_Module* module, Dwarf_Addr address, SourceFrame* into) {
  Dwfl_Line* line = dwfl_module_getsrc(module, address);
  if (line == nullptr) return;
  int number = 0;
  int column = 0;
  if (const char* file = dwfl_lineinfo(line, nullptr, &number, &column, nullptr, nullptr)) {
    into->file = joined(dwfl_line_comp_dir(line), file);
    into->line = number;
    into->column = column;
  }
}

Location lookup(Symbolizer::Object& object, uint64_t address) {
  Location where;
  where.address = address;
  const Dwarf_Addr at = address + object.bias;

  SourceFrame here;
  line_of(object.module, at, &here);

  Dwarf_Addr cu_bias = 0;
  if (Dwarf_Die* cu = dwfl_module_addrdie(object.module, at, &cu_bias)) {
    // The innermost function at the address; its lexical scopes lead to the
    // inline's abstract definition, so the functions it was inlined into are
    // found through the DIEs that contain it instead.
    Dwarf_Die* scopes = nullptr;
    const int count = dwarf_getscopes(cu, at - cu_bias, &scopes);
    for (int i = 0; i < count; ++i) {
      const int tag = dwarf_tag(&scopes[i]);
      if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram) continue;
      Dwarf_Die* chain = nullptr;
      const int depth = dwarf_getscopes_die(&scopes[i], &chain);
      for (int j = 0; j < depth; ++j) {
        const int outer = dwarf_tag(&chain[j]);
        if (outer != DW_TAG_inlined_subroutine && outer != DW_TAG_subprogram) continue;
        SourceFrame frame = here;
        bool linkage = false;
        frame.function = die_function(&chain[j], &linkage);
        if (!linkage && outer == DW_TAG_subprogram) {
          if (const char* name = symbol_of(object.module, &chain[j], cu_bias, at)) {
            frame.function = name;
          }
        }
        where.frames.push_back(std::move(frame));
        if (outer == DW_TAG_subprogram) break;
        call_site(cu, &chain[j], &here);
      }
      free(chain);
      break;
    }
    free(scopes);
  }

  // Code without DWARF of its own (assembly, a library without debug
  // information): the symbol table still names the function.
  if (where.frames.empty() || where.frames.back().function.empty()) {
    Dwarf_Addr start = 0;
    if (const char* name = function_symbol(object.module, at, &start)) {
      if (where.frames.empty()) {
        here.function = name;
        where.frames.push_back(here);
      } else {
        where.frames.back().function = name;
      }
    }
  }
  if (where.frames.empty()) where.error = "no symbol covers " + hex(address);
  return where;
}

}  // namespace

Symbolizer::Symbolizer(std::string debug_dirs) : debug_dirs_(std::move(debug_dirs)) {}

Symbolizer::~Symbolizer() = default;

Symbolizer::Object& Symbolizer::object(const std::string& path) {
  auto found = objects_.find(path);
  if (found != objects_.end()) return *found->second;
  auto object = std::make_unique<Object>();
  Object& o = *object;
  objects_.emplace(path, std::move(object));

  o.callbacks.find_elf = dwfl_build_id_find_elf;
  // The standard search: the build-id tree, .gnu_debuglink, then debuginfod
  // when DEBUGINFOD_URLS is set.
  o.callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
  o.callbacks.section_address = dwfl_offline_section_address;
  if (!debug_dirs_.empty()) {
    o.debug_path = debug_dirs_;
    o.debug_path_c = o.debug_path.data();
    o.callbacks.debuginfo_path = &o.debug_path_c;
  }
  o.failed.error = path + ": ";
  o.dwfl = dwfl_begin(&o.callbacks);
  if (o.dwfl == nullptr) {
    o.failed.error += dwfl_errmsg(-1);
    return o;
  }
  dwfl_report_begin(o.dwfl);
  // Reported at bias 0 with the segments' own addresses: module addresses are
  // then link-time addresses (an executable's are fixed anyway).
  o.module = dwfl_report_elf(o.dwfl, path.c_str(), path.c_str(), -1, 0, true);
  dwfl_report_end(o.dwfl, nullptr, nullptr);
  if (o.module == nullptr) {
    o.failed.error += dwfl_errmsg(-1);
    return o;
  }
  Elf* elf = dwfl_module_getelf(o.module, &o.bias);
  size_t headers = 0;
  if (elf == nullptr || elf_getphdrnum(elf, &headers) != 0) {
    o.failed.error += dwfl_errmsg(-1);
    o.module = nullptr;
    return o;
  }
  for (size_t i = 0; i < headers; ++i) {
    GElf_Phdr header;
    if (gelf_getphdr(elf, static_cast<int>(i), &header) != nullptr && header.p_type == PT_LOAD) {
      o.segments.push_back({header.p_offset, header.p_vaddr, header.p_filesz});
    }
  }
  o.failed.error.clear();
  return o;
}

const Location& Symbolizer::at_address(const std::string& path, uint64_t address,
                                       bool return_address) {
  Object& o = object(path);
  if (o.module == nullptr) return o.failed;
  if (return_address && address > 0) --address;
  auto found = o.memo.find(address);
  if (found != o.memo.end()) return found->second;
  return o.memo.emplace(address, lookup(o, address)).first->second;
}

const Location& Symbolizer::at_file_offset(const std::string& path, uint64_t offset,
                                           bool return_address) {
  Object& o = object(path);
  if (o.module == nullptr) return o.failed;
  for (const Object::Segment& segment : o.segments) {
    if (offset >= segment.offset && offset - segment.offset < segment.size) {
      return at_address(path, offset - segment.offset + segment.address, return_address);
    }
  }
  // Remembered like a lookup, so that the text can be returned by reference.
  Location& outside = o.outside[offset];
  outside.error = "offset " + hex(offset) + " lies in no loadable segment of " + path;
  return outside;
}

std::string unnamed_frame(const std::string& object, uint64_t offset) {
  return object + "+" + hex(offset);
}

}  // namespace stacktally_symbolize
