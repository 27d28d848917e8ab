// The module list (from dl_iterate_phdr) and the per-file symbol tables.
//
// Misses must be cheap and parallel, so the common path takes no lock: the
// list of executable ranges is an immutable snapshot published by a pointer,
// a module's table is immutable once read, and names point into the table's
// own text, which lives as long as the process. The mutex serialises what
// changes: a new snapshot when the loader's list changed, the first read of a
// module's table, and code outside every loaded object (/proc/self/maps).
//
// An object opened with dlopen can be closed and another mapped at its
// addresses, or its file replaced on disk; so a module is tied to what is
// really mapped: its address, path, segments and identity (build-id, else
// device and inode), and its frames carry the loader generation at which it
// was last seen loaded (see MapRecord).
#include "symbolizer.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "elf_symbol_table.h"

namespace unwindstack::internal {
namespace {

struct Counters {
  bool known = false;
  unsigned long long adds = 0, subs = 0;
};

void ReadCounters(const dl_phdr_info* info, size_t size, Counters& out) {
  if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
    out.known = true;
    out.adds = info->dlpi_adds;
    out.subs = info->dlpi_subs;
  }
}

// Without the loader's counters every question gets a new answer, so that
// nothing is ever taken for unchanged.
uint64_t GenerationOf(const Counters& counters) {
  static std::atomic<uint64_t> unknown{1ull << 63};
  if (!counters.known) return unknown.fetch_add(1, std::memory_order_relaxed);
  return counters.adds + counters.subs;
}

struct Module {
  MapRecord record;
  std::string path;  // empty when there is no file to read
  uintptr_t bias = 0;
  std::vector<LoadSegment> segments;
  std::string build_id;  // of the mapped image, read from memory
  const uint8_t* image = nullptr;  // the vdso, which exists in memory only
  size_t image_size = 0;
  std::atomic<uint64_t> seen{0};
  std::atomic<bool> read{false};
  std::unique_ptr<ElfSymbolTable> symbols;  // set once, before read
};

struct Range {
  uintptr_t start, end;
  Module* module;
};

// The executable ranges of the loaded objects at one loader generation.
struct Snapshot {
  std::vector<Range> ranges;  // by address
  uint64_t generation = 0;

  Module* Find(uintptr_t address) const {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), address,
                               [](uintptr_t a, const Range& r) { return a < r.start; });
    if (it == ranges.begin()) return nullptr;
    --it;
    return address < it->end ? it->module : nullptr;
  }
};

struct LoadedObject {
  std::string name;
  uintptr_t bias;
  std::vector<LoadSegment> segments;
  std::string build_id;
  std::string soname;
  std::vector<std::string> needed;
  std::string file_id;  // device and inode, for objects without a build-id
  bool stays = false;   // can never be unloaded
};

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether [address, address + size) lies inside one of the object's loaded
// segments, so that reading it cannot fault.
bool InLoad(const dl_phdr_info* info, uint64_t vaddr, uint64_t size) {
  for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && vaddr >= ph.p_vaddr && size <= ph.p_filesz &&
        vaddr - ph.p_vaddr <= ph.p_filesz - size)
      return true;
  }
  return false;
}

// The build-id note and the dynamic section's names, read from the mapped
// image (called while the loader holds its list still).
void ReadMappedImage(const dl_phdr_info* info, LoadedObject& object) {
  for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_NOTE && object.build_id.empty() && InLoad(info, ph.p_vaddr, ph.p_filesz)) {
      object.build_id = ElfSymbolTable::BuildIdInNotes(
          reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr), ph.p_filesz, ph.p_align);
    }
    if (ph.p_type != PT_DYNAMIC || !InLoad(info, ph.p_vaddr, ph.p_filesz)) continue;
    const auto* dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
    const size_t count = ph.p_filesz / sizeof(ElfW(Dyn));
    uintptr_t strtab = 0;
    uint64_t strsz = 0;
    std::vector<uint64_t> needed;
    uint64_t soname = UINT64_MAX;
    for (size_t d = 0; d < count && dynamic[d].d_tag != DT_NULL; ++d) {
      switch (dynamic[d].d_tag) {
        case DT_STRTAB: strtab = dynamic[d].d_un.d_ptr; break;
        case DT_STRSZ: strsz = dynamic[d].d_un.d_val; break;
        case DT_NEEDED: needed.push_back(dynamic[d].d_un.d_val); break;
        case DT_SONAME: soname = dynamic[d].d_un.d_val; break;
        default: break;
      }
    }
    // Most loaders relocate the dynamic section in place; a read-only one
    // (the vdso's, some loaders' always) still holds link-time addresses.
    if (strtab < info->dlpi_addr) strtab += info->dlpi_addr;
    const uint64_t strtab_vaddr = strtab - info->dlpi_addr;
    if (strtab == 0 || strsz == 0 || !InLoad(info, strtab_vaddr, strsz)) return;
    const char* strings = reinterpret_cast<const char*>(strtab);
    auto text = [&](uint64_t offset) -> std::string {
      if (offset >= strsz) return {};
      return std::string(strings + offset, strnlen(strings + offset, strsz - offset));
    };
    for (uint64_t offset : needed) object.needed.push_back(text(offset));
    if (soname != UINT64_MAX) object.soname = text(soname);
  }
}

// Marks the objects that can never be unloaded: the program, the objects
// preloaded before its dependencies, and everything those need, directly or
// not; the loader keeps them all to the end. Objects opened with dlopen (and
// what only they need) stay unmarked, as do any this cannot place.
void MarkPermanent(std::vector<LoadedObject>& objects, uintptr_t loader_base, uintptr_t vdso) {
  if (objects.empty()) return;
  auto known_as = [](const LoadedObject& o, const std::string& name) {
    return (!o.soname.empty() && o.soname == name) || BaseName(o.name) == BaseName(name);
  };
  std::set<std::string> wanted(objects[0].needed.begin(), objects[0].needed.end());
  objects[0].stays = true;
  size_t first_dependency = objects.size();
  for (size_t i = 1; i < objects.size(); ++i) {
    for (const auto& name : wanted) {
      if (known_as(objects[i], name)) {
        first_dependency = std::min(first_dependency, i);
        break;
      }
    }
  }
  // Preloaded objects come right after the program, before its dependencies.
  if (first_dependency < objects.size()) {
    for (size_t i = 1; i < first_dependency; ++i) {
      objects[i].stays = true;
      wanted.insert(objects[i].needed.begin(), objects[i].needed.end());
    }
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (auto& object : objects) {
      if (object.stays) continue;
      const bool is_wanted = std::any_of(wanted.begin(), wanted.end(),
                                         [&](const std::string& n) { return known_as(object, n); });
      if (!is_wanted) continue;
      object.stays = grew = true;
      wanted.insert(object.needed.begin(), object.needed.end());
    }
  }
  for (auto& object : objects) {
    const uintptr_t start = object.bias + static_cast<uintptr_t>(object.segments.front().vaddr);
    if ((loader_base != 0 && object.bias == loader_base) || (vdso != 0 && start == vdso))
      object.stays = true;
  }
}

// One line of /proc/self/maps.
struct Mapping {
  uintptr_t start = 0, end = 0;
  uint64_t offset = 0;
  unsigned major = 0, minor = 0;
  uint64_t inode = 0;
  std::string path;
};

bool ReadFile(const char* path, std::string& out) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return !out.empty();
}

// Every line of /proc/self/maps, in address order; empty when it cannot be read.
std::vector<Mapping> ReadMappings() {
  std::vector<Mapping> mappings;
  std::string maps;
  if (!ReadFile("/proc/self/maps", maps)) return mappings;
  size_t at = 0;
  while (at < maps.size()) {
    size_t end = maps.find('\n', at);
    if (end == std::string::npos) end = maps.size();
    const std::string line = maps.substr(at, end - at);
    at = end + 1;
    char* cursor = nullptr;
    Mapping mapping;
    mapping.start = strtoull(line.c_str(), &cursor, 16);
    if (*cursor != '-') continue;
    mapping.end = strtoull(cursor + 1, &cursor, 16);
    // perms, offset, device, inode, then the path (possibly empty)
    char perms[8] = {};
    unsigned long long offset = 0, inode = 0;
    int path_at = 0;
    if (sscanf(cursor, " %7s %llx %x:%x %llu%n", perms, &offset, &mapping.major, &mapping.minor,
               &inode, &path_at) < 5)
      continue;
    mapping.offset = offset;
    mapping.inode = inode;
    const char* path = cursor + path_at;
    while (*path == ' ') ++path;
    mapping.path = path;
    mappings.push_back(std::move(mapping));
  }
  return mappings;
}

const Mapping* MappingAt(const std::vector<Mapping>& mappings, uintptr_t address) {
  for (const auto& mapping : mappings)
    if (address >= mapping.start && address < mapping.end) return &mapping;
  return nullptr;
}

// The mapping that holds address, if /proc/self/maps can be read.
bool FindMapping(uintptr_t address, Mapping& out) {
  const std::vector<Mapping> mappings = ReadMappings();
  const Mapping* found = MappingAt(mappings, address);
  if (found == nullptr) return false;
  out = *found;
  return true;
}

class Symbolizer {
 public:
  static Symbolizer* Instance() {
    static const bool registered = [] {
      instance_.store(new Symbolizer, std::memory_order_release);  // outlives exit-time unwinds
      pthread_atfork(nullptr, nullptr, [] { Instance()->AfterForkInChild(); });
      return true;
    }();
    (void)registered;
    return instance_.load(std::memory_order_acquire);
  }

  bool StaysMapped(uintptr_t address) const noexcept {
    const Snapshot* snapshot = snapshot_.load(std::memory_order_acquire);
    const Module* module = snapshot != nullptr ? snapshot->Find(address) : nullptr;
    return module != nullptr && module->record.seen == nullptr;
  }

  void Prepare() {
    std::lock_guard<std::mutex> lock(mutex_);
    Refresh();
  }

  void ReadSymbolsOfFiles(const std::vector<std::string>& file_names) {
    const Snapshot* snapshot = snapshot_.load(std::memory_order_acquire);
    // A library opened since the last walk of the loader's list is found too.
    if (snapshot == nullptr || LoaderGeneration() != snapshot->generation) {
      std::lock_guard<std::mutex> lock(mutex_);
      Refresh();
      snapshot = snapshot_.load(std::memory_order_relaxed);
    }
    for (const Range& range : snapshot->ranges) {
      const std::string_view file = range.module->record.info.file_name;
      if (std::find(file_names.begin(), file_names.end(), file) != file_names.end())
        Symbols(*range.module);
    }
  }

  FrameData Resolve(uintptr_t pc) {
    const uintptr_t lookup = pc - (pc != 0);
    const Snapshot* snapshot = snapshot_.load(std::memory_order_acquire);
    Module* module = snapshot != nullptr ? snapshot->Find(lookup) : nullptr;
    // A range of an object that may be gone is trusted only while the loader
    // has not changed since the snapshot.
    if (module == nullptr || (module->record.seen != nullptr &&
                              LoaderGeneration() != snapshot->generation)) {
      std::lock_guard<std::mutex> lock(mutex_);
      snapshot = snapshot_.load(std::memory_order_relaxed);
      module = snapshot != nullptr ? snapshot->Find(lookup) : nullptr;
      if (snapshot == nullptr ||
          ((module == nullptr || module->record.seen != nullptr) &&
           LoaderGeneration() != snapshot->generation)) {
        Refresh();
        module = snapshot_.load(std::memory_order_relaxed)->Find(lookup);
      }
      if (module == nullptr) return ResolveOutsideModules(pc, lookup);
    }

    FrameData frame;
    frame.map_info = &module->record.info;
    frame.function_offset = pc - module->record.info.start + module->record.info.offset;
    if (const ElfSymbolTable* symbols = Symbols(*module)) {
      if (const auto* symbol = symbols->Find(lookup - module->bias)) {
        frame.function_name = SharedString::FromImmortal(symbols->NameText(*symbol));
        frame.function_offset = pc - (module->bias + symbol->address);
      }
      return frame;
    }
    // dladdr takes the loader's lock, which a thread in dlopen holds while a
    // library's constructor runs; that constructor may be unwinding (and so
    // waiting for our lock), so it is never asked while ours is held.
    Dladdr(pc, lookup, frame);
    return frame;
  }

 private:
  // A child has only the thread that forked. If another thread held the
  // mutex at the fork, the child would wait for it for ever, and what that
  // thread was changing is half done: the child starts a symbolizer afresh.
  // The old one's records stay valid for the frames that point at them. Taking
  // the mutex before the fork instead would deadlock against a fork handler
  // that takes the slots' locks after it, since a recording thread holds its
  // slot's lock while it waits for this one.
  void AfterForkInChild() {
    if (mutex_.try_lock()) {
      mutex_.unlock();
      return;
    }
    instance_.store(new Symbolizer, std::memory_order_release);
  }

  // Only exported symbols are known to the loader, so this is the last resort,
  // for objects whose file cannot be read or is not the one mapped.
  static bool Dladdr(uintptr_t pc, uintptr_t lookup, FrameData& frame) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(lookup), &info) == 0 || info.dli_sname == nullptr ||
        info.dli_saddr == nullptr)
      return false;
    auto start = reinterpret_cast<uintptr_t>(info.dli_saddr);
#if defined(__arm__)
    start &= ~uintptr_t{1};
#endif
    if (start > lookup) return false;
    frame.function_name = SharedString::Intern(info.dli_sname);
    frame.function_offset = pc - start;
    return true;
  }

  // The module's table, read on first use; null when it has none we trust.
  const ElfSymbolTable* Symbols(Module& module) {
    if (!module.read.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!module.read.load(std::memory_order_relaxed)) {
        ReadSymbols(module);
        module.read.store(true, std::memory_order_release);
      }
    }
    return module.symbols.get();
  }

  void ReadSymbols(Module& module) {
    if (module.image != nullptr) {
      module.symbols = ElfSymbolTable::Parse(module.image, module.image_size, {});
      return;
    }
    if (module.path.empty()) return;
    if (module.path == "/proc/self/exe") {  // the running file, whatever its name is now
      module.symbols = ElfSymbolTable::Read(module.path, module.segments);
      return;
    }
    // The file at the path now must be the one mapped: its build-id, else
    // its device and inode as the mapping records them.
    MappedIdentity identity;
    identity.build_id = module.build_id;
    Mapping mapping;
    const bool mapped = FindMapping(module.record.info.start, mapping);
    if (mapped) {
      identity.has_file = mapping.inode != 0;
      identity.device = makedev(mapping.major, mapping.minor);
      identity.inode = mapping.inode;
    }
    module.symbols = ElfSymbolTable::Read(module.path, module.segments, &identity);
    if (module.symbols != nullptr || !mapped) return;
    // Replaced or deleted: the mapping itself still leads to the file it was
    // made from, where the kernel lets this process open it.
    char name[64];
    snprintf(name, sizeof(name), "/proc/self/map_files/%lx-%lx",
             static_cast<unsigned long>(mapping.start), static_cast<unsigned long>(mapping.end));
    module.symbols = ElfSymbolTable::Read(name, module.segments);
  }

  void Refresh() {
    std::vector<LoadedObject> objects;
    struct Walk {
      std::vector<LoadedObject>* objects;
      Counters counters;
      bool first = true;
    } walk{&objects, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t size, void* out) {
          auto& walk = *static_cast<Walk*>(out);
          ReadCounters(info, size, walk.counters);
          LoadedObject object;
          // The program itself comes first and has no name.
          object.name = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0'
                            ? info->dlpi_name
                            : (walk.first ? "/proc/self/exe" : "");
          walk.first = false;
          object.bias = info->dlpi_addr;
          for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
            const auto& ph = info->dlpi_phdr[i];
            if (ph.p_type == PT_LOAD)
              object.segments.push_back({ph.p_vaddr, ph.p_memsz, ph.p_offset, ph.p_flags});
          }
          if (object.segments.empty()) return 0;
          ReadMappedImage(info, object);
          walk.objects->push_back(std::move(object));
          return 0;
        },
        &walk);
    const uint64_t generation = GenerationOf(walk.counters);
    MarkPermanent(objects, static_cast<uintptr_t>(getauxval(AT_BASE)),
                  static_cast<uintptr_t>(getauxval(AT_SYSINFO_EHDR)));
    // An object that may be replaced by another build at the same place and
    // has no build-id to tell them apart is told apart by its file.
    std::vector<Mapping> mappings;
    bool mappings_read = false;
    for (auto& object : objects) {
      if (object.stays || !object.build_id.empty()) continue;
      if (!mappings_read) mappings = ReadMappings(), mappings_read = true;
      const uintptr_t start = object.bias + static_cast<uintptr_t>(object.segments.front().vaddr);
      if (const Mapping* mapping = MappingAt(mappings, start))
        object.file_id = std::to_string(mapping->major) + ":" + std::to_string(mapping->minor) +
                         ":" + std::to_string(mapping->inode);
    }

    auto* snapshot = new Snapshot;
    snapshot->generation = generation;
    for (auto& object : objects) {
      Module*& module = modules_[{object.bias, object.name, object.build_id + object.file_id}];
      if (module == nullptr || module->segments != object.segments) module = NewModule(object);
      module->seen.store(generation, std::memory_order_release);
      for (const auto& segment : object.segments) {
        if ((segment.flags & PF_X) == 0) continue;
        snapshot->ranges.push_back({object.bias + static_cast<uintptr_t>(segment.vaddr),
                                    object.bias + static_cast<uintptr_t>(segment.vaddr + segment.memsz),
                                    module});
      }
    }
    std::sort(snapshot->ranges.begin(), snapshot->ranges.end(),
              [](const Range& a, const Range& b) { return a.start < b.start; });
    // Earlier snapshots are kept as they are: a lookup may still be reading
    // one. There is one per change of the loader's list.
    if (const Snapshot* earlier = snapshot_.load(std::memory_order_relaxed)) retired_.push_back(earlier);
    snapshot_.store(snapshot, std::memory_order_release);
  }

  // Modules are never freed: frames keep pointers to their mapping records.
  static Module* NewModule(const LoadedObject& object) {
    auto* module = new Module;
    module->bias = object.bias;
    module->segments = object.segments;
    module->build_id = object.build_id;
    module->path = object.name;  // a relative name too: the identity check guards it
    std::string shown = object.name;
    if (object.name == "/proc/self/exe") {
      char path[4096];
      const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
      if (n > 0) shown.assign(path, static_cast<size_t>(n));
    }
    const auto vdso = static_cast<uintptr_t>(getauxval(AT_SYSINFO_EHDR));
    const LoadSegment& first = object.segments.front();
    const LoadSegment& last = object.segments.back();
    if (vdso != 0 && vdso == object.bias + first.vaddr) {
      module->path.clear();
      module->image = reinterpret_cast<const uint8_t*>(vdso);
      module->image_size = static_cast<size_t>(last.vaddr + last.memsz - first.vaddr);
      if (shown.empty()) shown = "[vdso]";
    }
    FillMap(module->record, object.bias + static_cast<uintptr_t>(first.vaddr),
            object.bias + static_cast<uintptr_t>(last.vaddr + last.memsz), first.offset, shown);
    if (!object.stays) module->record.seen = &module->seen;
    return module;
  }

  static void FillMap(MapRecord& record, uintptr_t start, uintptr_t end, uint64_t offset,
                      std::string_view path) {
    record.info.start = start;
    record.info.end = end;
    record.info.offset = offset;
    if (!path.empty()) {
      record.info.name = SharedString::Intern(path);
      const char* slash = std::strrchr(record.info.name.c_str(), '/');
      record.info.file_name = slash != nullptr ? slash + 1 : record.info.name.c_str();
    }
  }

  // Code outside every loaded object: a mapping made by hand (generated code,
  // a file mapped without the loader), or no mapping at all.
  FrameData ResolveOutsideModules(uintptr_t pc, uintptr_t lookup) {
    FrameData frame;
    frame.function_offset = pc;
    Mapping mapping;
    if (!FindMapping(lookup, mapping)) return frame;
    auto key = std::make_tuple(mapping.start, mapping.end, mapping.offset, mapping.path);
    MapRecord*& record = other_maps_[key];
    if (record == nullptr) {
      record = new MapRecord;
      FillMap(*record, mapping.start, mapping.end, mapping.offset, mapping.path);
    }
    frame.map_info = &record->info;
    // Memory of no file (a JIT's code space) is named by the pc itself: its
    // offset in the mapping would mean nothing once the mapping is gone, and
    // the runtimes that describe such code (perf maps) give absolute addresses.
    if (mapping.inode != 0) frame.function_offset = pc - mapping.start + mapping.offset;
    return frame;
  }

  static inline std::atomic<Symbolizer*> instance_{nullptr};
  std::mutex mutex_;
  std::atomic<const Snapshot*> snapshot_{nullptr};
  std::vector<const Snapshot*> retired_;
  std::map<std::tuple<uintptr_t, std::string, std::string>, Module*> modules_;
  std::map<std::tuple<uintptr_t, uintptr_t, uint64_t, std::string>, MapRecord*> other_maps_;
};

}  // namespace

uint64_t LoaderGeneration() {
  Counters counters;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t size, void* out) {
        ReadCounters(info, size, *static_cast<Counters*>(out));
        return 1;
      },
      &counters);
  return GenerationOf(counters);
}

bool CodeStaysMapped(uintptr_t address) noexcept {
  return Symbolizer::Instance()->StaysMapped(address);
}

void PrepareSymbolizer() { Symbolizer::Instance()->Prepare(); }

void ReadSymbolsOfFiles(const std::vector<std::string>& file_names) {
  Symbolizer::Instance()->ReadSymbolsOfFiles(file_names);
}

FrameData ResolveReturnAddress(uintptr_t pc) { return Symbolizer::Instance()->Resolve(pc); }

}  // namespace unwindstack::internal
