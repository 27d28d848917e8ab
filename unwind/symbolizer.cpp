// The module list (from dl_iterate_phdr) and the per-file symbol tables. One
// mutex guards all of it: this runs only when the address cache misses.
#include "symbolizer.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "elf_symbol_table.h"

namespace unwindstack::internal {
namespace {

struct Module {
  std::string path;  // empty when there is no file to read
  uintptr_t bias = 0;
  std::vector<LoadSegment> segments;
  const uint8_t* image = nullptr;  // the vdso, which exists in memory only
  size_t image_size = 0;
  MapInfo* map = nullptr;
  bool read = false;
  std::unique_ptr<ElfSymbolTable> symbols;
};

struct Range {
  uintptr_t start, end;
  Module* module;
};

struct LoadedObject {
  std::string name;
  uintptr_t bias;
  std::vector<LoadSegment> segments;
};

class Symbolizer {
 public:
  void Prepare() {
    std::lock_guard<std::mutex> lock(mutex_);
    Refresh();
  }

  FrameData Resolve(uintptr_t pc) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uintptr_t lookup = pc - (pc != 0);
    Module* module = Find(lookup);
    if (module == nullptr && LoaderChanged()) {
      Refresh();
      module = Find(lookup);
    }
    if (module == nullptr) return ResolveOutsideModules(pc, lookup);

    FrameData frame;
    frame.map_info = module->map;
    ReadSymbols(*module);
    if (module->symbols != nullptr) {
      if (const auto* symbol = module->symbols->Find(lookup - module->bias)) {
        frame.function_name = SharedString::Intern(module->symbols->Name(*symbol));
        frame.function_offset = pc - (module->bias + symbol->address);
        return frame;
      }
    } else if (Dladdr(pc, lookup, frame)) {
      return frame;
    }
    frame.function_offset = pc - module->map->start + module->map->offset;
    return frame;
  }

 private:
  // Only exported symbols are known to the loader, so this is the last resort,
  // for objects whose file cannot be read.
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

  void ReadSymbols(Module& module) {
    if (module.read) return;
    module.read = true;
    if (module.image != nullptr)
      module.symbols = ElfSymbolTable::Parse(module.image, module.image_size, {});
    else if (!module.path.empty())
      module.symbols = ElfSymbolTable::Read(module.path, module.segments);
  }

  Module* Find(uintptr_t address) const {
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                               [](uintptr_t a, const Range& r) { return a < r.start; });
    if (it == ranges_.begin()) return nullptr;
    --it;
    return address < it->end ? it->module : nullptr;
  }

  // Whether an object was loaded or unloaded since the last refresh; the
  // loader's counters come with the first object, so this visits one only.
  bool LoaderChanged() {
    struct Counters {
      unsigned long long adds = 0, subs = 0;
    } now;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t size, void* out) {
          if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
            static_cast<Counters*>(out)->adds = info->dlpi_adds;
            static_cast<Counters*>(out)->subs = info->dlpi_subs;
          }
          return 1;
        },
        &now);
    return now.adds != adds_ || now.subs != subs_ || now.adds == 0;
  }

  void Refresh() {
    std::vector<LoadedObject> objects;
    struct Walk {
      std::vector<LoadedObject>* objects;
      unsigned long long adds = 0, subs = 0;
      bool first = true;
    } walk{&objects};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t size, void* out) {
          auto& walk = *static_cast<Walk*>(out);
          if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
            walk.adds = info->dlpi_adds;
            walk.subs = info->dlpi_subs;
          }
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
          if (!object.segments.empty()) walk.objects->push_back(std::move(object));
          return 0;
        },
        &walk);
    adds_ = walk.adds;
    subs_ = walk.subs;

    ranges_.clear();
    for (auto& object : objects) {
      Module*& module = modules_[{object.bias, object.name}];
      if (module == nullptr || module->segments != object.segments) module = NewModule(object);
      for (const auto& segment : object.segments) {
        if ((segment.flags & PF_X) == 0) continue;
        ranges_.push_back({object.bias + static_cast<uintptr_t>(segment.vaddr),
                           object.bias + static_cast<uintptr_t>(segment.vaddr + segment.memsz),
                           module});
      }
    }
    std::sort(ranges_.begin(), ranges_.end(),
              [](const Range& a, const Range& b) { return a.start < b.start; });
  }

  // Modules are never freed: frames keep pointers to their mapping records.
  Module* NewModule(const LoadedObject& object) {
    auto* module = new Module;
    module->bias = object.bias;
    module->segments = object.segments;
    std::string shown = object.name;
    if (object.name == "/proc/self/exe") {
      char path[4096];
      const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
      if (n > 0) shown.assign(path, static_cast<size_t>(n));
      module->path = object.name;  // the running file, even if renamed since
    } else if (!object.name.empty() && object.name[0] == '/') {
      module->path = object.name;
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
    module->map = NewMap(object.bias + static_cast<uintptr_t>(first.vaddr),
                         object.bias + static_cast<uintptr_t>(last.vaddr + last.memsz),
                         first.offset, shown);
    return module;
  }

  static MapInfo* NewMap(uintptr_t start, uintptr_t end, uint64_t offset, std::string_view path) {
    auto* map = new MapInfo{start, end, offset, {}, ""};
    if (!path.empty()) {
      map->name = SharedString::Intern(path);
      const char* slash = std::strrchr(map->name.c_str(), '/');
      map->file_name = slash != nullptr ? slash + 1 : map->name.c_str();
    }
    return map;
  }

  // Code outside every loaded object: a mapping made by hand (generated code,
  // a file mapped without the loader), or no mapping at all.
  FrameData ResolveOutsideModules(uintptr_t pc, uintptr_t lookup) {
    FrameData frame;
    frame.function_offset = pc;
    std::string maps;
    if (!ReadFile("/proc/self/maps", maps)) return frame;
    size_t at = 0;
    while (at < maps.size()) {
      size_t end = maps.find('\n', at);
      if (end == std::string::npos) end = maps.size();
      const std::string line = maps.substr(at, end - at);
      at = end + 1;
      char* cursor = nullptr;
      const uintptr_t start = strtoull(line.c_str(), &cursor, 16);
      if (*cursor != '-') continue;
      const uintptr_t stop = strtoull(cursor + 1, &cursor, 16);
      if (lookup < start || lookup >= stop) continue;
      // perms, offset, device, inode, then the path (possibly empty)
      char perms[8] = {};
      unsigned long long offset = 0;
      int path_at = 0;
      if (sscanf(cursor, " %7s %llx %*s %*s%n", perms, &offset, &path_at) < 2) return frame;
      const char* path = cursor + path_at;
      while (*path == ' ') ++path;
      auto key = std::make_tuple(start, stop, uint64_t{offset}, std::string(path));
      MapInfo*& map = other_maps_[key];
      if (map == nullptr) map = NewMap(start, stop, offset, path);
      frame.map_info = map;
      frame.function_offset = pc - start + offset;
      return frame;
    }
    return frame;
  }

  static bool ReadFile(const char* path, std::string& out) {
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

  std::mutex mutex_;
  std::vector<Range> ranges_;  // executable segments of the loaded objects, by address
  std::map<std::pair<uintptr_t, std::string>, Module*> modules_;
  std::map<std::tuple<uintptr_t, uintptr_t, uint64_t, std::string>, MapInfo*> other_maps_;
  unsigned long long adds_ = 0, subs_ = 0;
};

Symbolizer& Instance() {
  static Symbolizer* symbolizer = new Symbolizer;  // outlives exit-time unwinds
  return *symbolizer;
}

}  // namespace

void PrepareSymbolizer() { Instance().Prepare(); }

FrameData ResolveReturnAddress(uintptr_t pc) { return Instance().Resolve(pc); }

}  // namespace unwindstack::internal
