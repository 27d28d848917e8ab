#include "mirror_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "mirror_layout.h"
#include "unique_fd.h"

namespace stacktally_run {
namespace {

bool parse_name(const std::string& name, pid_t& pid, unsigned& sequence) {
  if (name.size() < 4 || name[0] != mirror::kRegionPrefix) return false;
  char* end = nullptr;
  const long p = strtol(name.c_str() + 1, &end, 10);
  if (end == name.c_str() + 1 || *end != '.' || p <= 0) return false;
  char* last = nullptr;
  const unsigned long n = strtoul(end + 1, &last, 10);
  if (last == end + 1 || *last != '\0') return false;
  pid = static_cast<pid_t>(p);
  sequence = static_cast<unsigned>(n);
  return true;
}

bool read_region(const std::string& path, Image& image) {
  logdw::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(sizeof(mirror::Region)))
    return false;
  void* memory = mmap(nullptr, sizeof(mirror::Region), PROT_READ, MAP_SHARED, fd.get(), 0);
  if (memory == MAP_FAILED) return false;
  const auto* region = static_cast<const mirror::Region*>(memory);
  const mirror::Header& header = region->header;
  bool ok = header.magic == mirror::kMagic && header.version == mirror::kVersion;
  if (ok) {
    image.uid = header.uid;
    image.exit_dumped = header.state.load(std::memory_order_acquire) == mirror::kExitDump;
    image.dumps = header.dumps.load(std::memory_order_acquire);
    image.command.assign(header.command, std::min<size_t>(header.command_length, sizeof(header.command)));
    std::map<uint32_t, int> per_entry;  // index entry -> descriptors, in first-seen order below
    std::vector<uint32_t> order;
    const uint32_t high = std::min(header.high_fd.load(std::memory_order_acquire), mirror::kDescriptors);
    for (uint32_t fd_number = 0; fd_number < high; ++fd_number) {
      const uint32_t slot = region->descriptors[fd_number].load(std::memory_order_acquire);
      if (slot == mirror::kClosed) continue;
      if (slot == mirror::kNoStack) {
        ++image.without_stack;
      } else if (slot == mirror::kNoRoom || slot > mirror::kIndex) {
        ++image.without_room;
      } else if (per_entry[slot - 1]++ == 0) {
        order.push_back(slot - 1);
      }
    }
    // A group's number is the order its stack was first made in: the dump's
    // order of a fresh table, near enough.
    std::vector<std::pair<uint32_t, uint32_t>> groups;  // group, entry
    for (uint32_t entry : order) {
      const uint32_t group = region->group_of[entry].load(std::memory_order_acquire);
      if (group == 0) {
        image.being_written += per_entry[entry];
      } else if (group == mirror::kNoRoom || group > mirror::kGroups) {
        image.without_room += per_entry[entry];
      } else {
        groups.emplace_back(group - 1, entry);
      }
    }
    std::sort(groups.begin(), groups.end());
    for (const auto& [group, entry] : groups) {
      const mirror::Group& g = region->groups[group];
      if (g.ready.load(std::memory_order_acquire) == 0) {
        image.being_written += per_entry[entry];
        continue;
      }
      const std::string block = std::to_string(per_entry[entry]) + " bts allocated by:\n" +
                                std::string(g.text, std::min<size_t>(g.length, sizeof(g.text)));
      std::vector<Group> parsed = parse_record_file(block);
      if (parsed.empty()) continue;
      parsed[0].cut = g.cut != 0;
      image.groups.push_back(std::move(parsed[0]));
    }
  }
  munmap(memory, sizeof(mirror::Region));
  return ok;
}

}  // namespace

std::vector<Image> read_mirror(const std::string& dir) {
  std::map<pid_t, Image> newest;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return {};
  while (dirent* entry = readdir(d)) {
    Image image;
    image.name = entry->d_name;
    if (!parse_name(image.name, image.pid, image.sequence)) continue;
    auto it = newest.find(image.pid);
    if (it != newest.end() && it->second.sequence > image.sequence) continue;
    if (!read_region(dir + "/" + image.name, image)) continue;
    newest[image.pid] = std::move(image);
  }
  closedir(d);
  std::vector<Image> images;
  for (auto& [pid, image] : newest) images.push_back(std::move(image));
  return images;
}

}  // namespace stacktally_run
