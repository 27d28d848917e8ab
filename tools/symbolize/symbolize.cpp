#include "symbolize.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace stacktally_symbolize {

namespace {

// A function symbol, in module addresses.
struct FunctionSymbol {
  Dwarf_Addr start;
  Dwarf_Addr end;
  const char* name;  // libdw's, alive as long as the session
  int rank;          // among aliases at one address: global, weak, then local
};

// A function or an inlined instance of one, with one of its address ranges
// (DWARF addresses) and the function-like scope that holds it.
struct Scope {
  Dwarf_Addr low;
  Dwarf_Addr high;
  Dwarf_Die die;
  int parent;  // index in the same index, -1 for an out-of-line function
  int depth;
};

}  // namespace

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
  // libdw looks a symbol up by a scan of the whole table, and the scopes of an
  // address by a walk of its whole compilation unit: each is done once here
  // and kept sorted or indexed.
  std::vector<FunctionSymbol> symbols;
  bool symbols_read = false;
  // Every function symbol by name, aliases included: start and end, in
  // module addresses (end == start for a symbol without a size).
  std::unordered_map<std::string_view, std::vector<std::pair<Dwarf_Addr, Dwarf_Addr>>> by_name;
  std::unordered_map<Dwarf_Off, std::vector<Scope>> units;  // by the unit DIE's offset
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

void read_symbols(Symbolizer::Object& object) {
  object.symbols_read = true;
  GElf_Addr ignored_bias = 0;
  Elf* elf = dwfl_module_getelf(object.module, &ignored_bias);
  GElf_Ehdr header;
  const bool arm = elf != nullptr && gelf_getehdr(elf, &header) != nullptr && header.e_machine == EM_ARM;
  const int count = dwfl_module_getsymtab(object.module);
  for (int i = 1; i < count; ++i) {
    GElf_Sym symbol;
    GElf_Addr value = 0;
    const char* name =
        dwfl_module_getsym_info(object.module, i, &symbol, &value, nullptr, nullptr, nullptr);
    const int type = GELF_ST_TYPE(symbol.st_info);
    if (name == nullptr || name[0] == '\0' || mapping_symbol(name) || symbol.st_shndx == SHN_UNDEF ||
        (type != STT_FUNC && type != STT_GNU_IFUNC)) {
      continue;
    }
    if (arm) value &= ~GElf_Addr{1};  // a Thumb symbol's mode bit
    const int bind = GELF_ST_BIND(symbol.st_info);
    const int rank = bind == STB_GLOBAL ? 0 : bind == STB_WEAK ? 1 : 2;
    object.symbols.push_back({value, value + symbol.st_size, name, rank});
    object.by_name[name].emplace_back(value, value + symbol.st_size);
    // A static symbol table names a versioned symbol with its version
    // ("__libc_start_main@@GLIBC_2.34"); an unwinder names it without.
    if (const char* at = strchr(name, '@'); at != nullptr && at != name) {
      object.by_name[std::string_view(name, static_cast<size_t>(at - name))].emplace_back(
          value, value + symbol.st_size);
    }
  }
  std::sort(object.symbols.begin(), object.symbols.end(),
            [](const FunctionSymbol& a, const FunctionSymbol& b) {
              return a.start != b.start ? a.start < b.start : a.rank < b.rank;
            });
  // One name per address; a symbol without a size reaches the next one.
  std::vector<FunctionSymbol> unique;
  for (const FunctionSymbol& s : object.symbols) {
    if (!unique.empty() && unique.back().start == s.start) {
      if (unique.back().end == unique.back().start) unique.back().end = s.end;
      continue;
    }
    unique.push_back(s);
  }
  for (size_t i = 0; i + 1 < unique.size(); ++i) {
    if (unique[i].end == unique[i].start) unique[i].end = unique[i + 1].start;
  }
  object.symbols = std::move(unique);
}

// The function symbol around at (a module address), or null.
const FunctionSymbol* function_symbol(Symbolizer::Object& object, Dwarf_Addr at) {
  if (!object.symbols_read) read_symbols(object);
  auto after = std::upper_bound(object.symbols.begin(), object.symbols.end(), at,
                                [](Dwarf_Addr a, const FunctionSymbol& s) { return a < s.start; });
  // A symbol may lie inside a bigger one: look a little further back.
  for (int tries = 0; after != object.symbols.begin() && tries < 8; ++tries) {
    --after;
    if (at < after->end) return &*after;
  }
  return nullptr;
}

// The symbol that starts where function does: C++ functions of internal
// linkage carry no linkage name in DWARF, but their symbol has it, and a
// compiler's clone (name.constprop.0) is told from the original only there.
const char* symbol_of(Symbolizer::Object& object, Dwarf_Die* function, Dwarf_Addr cu_bias,
                      Dwarf_Addr at) {
  Dwarf_Addr entry = 0;
  if (dwarf_entrypc(function, &entry) != 0) return nullptr;
  const FunctionSymbol* symbol = function_symbol(object, at);
  // Compared without a Thumb symbol's mode bit.
  if (symbol == nullptr || (symbol->start | 1) != ((entry + cu_bias) | 1)) return nullptr;
  return symbol->name;
}

// Every function and inlined instance of a unit, in one walk of its DIEs.
void index_scopes(Dwarf_Die* die, int parent, int depth, std::vector<Scope>* into) {
  Dwarf_Die child;
  if (dwarf_child(die, &child) != 0) return;
  do {
    const int tag = dwarf_tag(&child);
    int holder = parent;
    int child_depth = depth;
    if (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine) {
      Dwarf_Addr base = 0, low = 0, high = 0;
      ptrdiff_t at = 0;
      const int first = static_cast<int>(into->size());
      while ((at = dwarf_ranges(&child, at, &base, &low, &high)) > 0) {
        into->push_back({low, high, child, parent, depth});
      }
      if (static_cast<int>(into->size()) > first) {
        holder = first;
        child_depth = depth + 1;
      }
    }
    index_scopes(&child, holder, child_depth, into);
  } while (dwarf_siblingof(&child, &child) == 0);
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

bool covers(Dwarf_Die* cu, Dwarf_Addr pc) {
  Dwarf_Addr base = 0, low = 0, high = 0;
  ptrdiff_t at = 0;
  while ((at = dwarf_ranges(cu, at, &base, &low, &high)) > 0) {
    if (pc >= low && pc < high) return true;
  }
  return false;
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
  Dwarf_Addr cu_bias = 0;
  Dwarf_Die* cu = dwfl_module_addrdie(object.module, at, &cu_bias);
  // Outside every unit's ranges (start-up code linked in without DWARF, just
  // past the unit before) libdw may still offer that unit and its last
  // line, which are not this code's.
  if (cu != nullptr && !covers(cu, at - cu_bias)) cu = nullptr;
  if (cu != nullptr) line_of(object.module, at, &here);

  if (cu != nullptr) {
    auto [unit, fresh] = object.units.try_emplace(dwarf_dieoffset(cu));
    if (fresh) index_scopes(cu, -1, 0, &unit->second);
    const std::vector<Scope>& scopes = unit->second;
    // The innermost scope at the address, then the ones it was inlined into.
    const Dwarf_Addr pc = at - cu_bias;
    int innermost = -1;
    for (size_t i = 0; i < scopes.size(); ++i) {
      if (pc >= scopes[i].low && pc < scopes[i].high &&
          (innermost < 0 || scopes[i].depth > scopes[innermost].depth)) {
        innermost = static_cast<int>(i);
      }
    }
    for (int i = innermost; i >= 0; i = scopes[i].parent) {
      Dwarf_Die die = scopes[i].die;
      const bool inlined = dwarf_tag(&die) == DW_TAG_inlined_subroutine;
      SourceFrame frame = here;
      bool linkage = false;
      frame.function = die_function(&die, &linkage);
      if (!linkage && !inlined) {
        if (const char* name = symbol_of(object, &die, cu_bias, at)) frame.function = name;
      }
      where.frames.push_back(std::move(frame));
      if (!inlined) break;
      call_site(cu, &die, &here);
    }
  }

  // Code without DWARF of its own (assembly, a library without debug
  // information): the symbol table still names the function.
  if (where.frames.empty() || where.frames.back().function.empty()) {
    if (const FunctionSymbol* symbol = function_symbol(object, at)) {
      const char* name = symbol->name;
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

bool Symbolizer::function_address(const std::string& path, const std::string& name,
                                  uint64_t offset, uint64_t* address) {
  Object& o = object(path);
  if (o.module == nullptr) return false;
  if (!o.symbols_read) read_symbols(o);
  const auto found = o.by_name.find(name);
  if (found == o.by_name.end()) return false;
  const std::pair<Dwarf_Addr, Dwarf_Addr>* best = nullptr;
  for (const auto& range : found->second) {
    const bool covers = offset < range.second - range.first;
    if (covers) {
      best = &range;
      break;
    }
    if (best == nullptr && range.second == range.first) best = &range;
  }
  if (best == nullptr) best = &found->second.front();
  *address = best->first - o.bias;
  return true;
}

std::string unnamed_frame(const std::string& object, uint64_t offset) {
  return object + "+" + hex(offset);
}

}  // namespace stacktally_symbolize
