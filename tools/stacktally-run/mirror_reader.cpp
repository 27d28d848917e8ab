#include "mirror_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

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
    const uint32_t state = header.state.load(std::memory_order_acquire);
    image.exit_dumped = state == mirror::kExitDump;
    image.exec_pending = state == mirror::kExecPending;
    image.execed = state == mirror::kExeced;
    image.exec_into.assign(header.exec_into, strnlen(header.exec_into, sizeof(header.exec_into)));
    image.dumps = header.dumps.load(std::memory_order_acquire);
    image.dumped_ns = static_cast<int64_t>((static_cast<uint64_t>(header.dumped_high.load(std::memory_order_relaxed)) << 32) |
                                           header.dumped_low.load(std::memory_order_relaxed));
    const std::string_view words(header.command,
                                 std::min<size_t>(header.command_length, sizeof(header.command)));
    // "a\0" is "a" and an empty argument after it.
    for (size_t at = 0; !words.empty() && at <= words.size();) {
      const size_t end = std::min(words.find('\0', at), words.size());
      image.argv.emplace_back(words.substr(at, end - at));
      at = end + 1;
    }
    for (const std::string& word : image.argv) image.command += (image.command.empty() ? "" : " ") + word;
    image.exec_program.assign(header.exec_program,
                              strnlen(header.exec_program, sizeof(header.exec_program)));
    for (const auto& owner : header.owners) image.owners.emplace_back(owner, strnlen(owner, sizeof(owner)));
    for (const auto& cause : header.causes) image.causes.emplace_back(cause, strnlen(cause, sizeof(cause)));
    const uint32_t high = std::min(header.high_fd.load(std::memory_order_acquire), mirror::kDescriptors);
    std::vector<std::pair<uint32_t, uint32_t>> groups;  // group, entry
    std::set<uint32_t> entries;
    for (uint32_t fd_number = 0; fd_number < high; ++fd_number) {
      const uint32_t slot = region->descriptors[fd_number].load(std::memory_order_acquire);
      if (slot == mirror::kClosed) continue;
      image.slots[static_cast<int>(fd_number)] = slot;
      const char* name = region->names[fd_number];
      const size_t length = strnlen(name, mirror::kNameText);
      if (length > 0 && length < mirror::kNameText) image.names[static_cast<int>(fd_number)] = std::string(name, length);
      const uint32_t entry = slot & mirror::kEntryMask;
      if (entry == 0 || entry > mirror::kIndex || !entries.insert(entry).second) continue;
      const uint32_t group = region->group_of[entry - 1].load(std::memory_order_acquire);
      if (group != 0 && group <= mirror::kGroups) groups.emplace_back(group - 1, entry);
    }
    // Entries whose text is not there (being written, or no room) get no
    // stack: their descriptors still count, without frames.
    // A group's number is the order its stack was first made in: the dump's
    // order of a fresh table, near enough.
    std::sort(groups.begin(), groups.end());
    for (const auto& [group, entry] : groups) {
      const mirror::Group& g = region->groups[group];
      if (g.ready.load(std::memory_order_acquire) == 0) continue;
      const std::string block =
          "1 bts allocated by:\n" + std::string(g.text, std::min<size_t>(g.length, sizeof(g.text)));
      std::vector<Group> parsed = parse_record_file(block);
      if (parsed.empty()) continue;
      parsed[0].cut = g.cut != 0;
      image.stacks[entry] = std::move(parsed[0]);
      image.stack_order.push_back(entry);
    }
  }
  munmap(memory, sizeof(mirror::Region));
  return ok;
}

}  // namespace

std::vector<Image> read_mirror(const std::string& dir) {
  std::map<std::pair<pid_t, unsigned>, Image> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return {};
  while (dirent* entry = readdir(d)) {
    Image image;
    image.name = entry->d_name;
    if (!parse_name(image.name, image.pid, image.sequence)) continue;
    if (!read_region(dir + "/" + image.name, image)) continue;
    const auto key = std::make_pair(image.pid, image.sequence);
    found.emplace(key, std::move(image));
  }
  closedir(d);
  std::vector<Image> images;
  for (auto& [key, image] : found) images.push_back(std::move(image));
  return images;
}

std::optional<std::vector<int>> open_descriptors_of(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<int> fds;
  while (dirent* entry = readdir(d)) {
    char* end = nullptr;
    const long n = strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && n >= 0) fds.push_back(static_cast<int>(n));
  }
  closedir(d);
  return fds;
}

std::vector<Group> account_of(const Image& image, const std::vector<int>* open_now) {
  std::vector<int> fds;
  if (open_now != nullptr) {
    fds = *open_now;
  } else {
    for (const auto& [fd, slot] : image.slots) fds.push_back(fd);
  }
  // Per origin and stack (0: none written), in the order first met.
  std::map<std::pair<fieldprobe::FdOrigin, uint32_t>, int> counts;
  std::map<std::pair<fieldprobe::FdOrigin, uint32_t>, std::vector<int>> numbers;
  std::vector<std::pair<fieldprobe::FdOrigin, uint32_t>> order;
  std::vector<std::pair<int, std::string>> own;
  int open = 0, beyond = 0;
  for (int fd : fds) {
    const auto it = image.slots.find(fd);
    // Open, and the probe never saw it made.
    const uint32_t slot = it != image.slots.end() ? it->second : mirror::kOpen;
    fieldprobe::FdOrigin origin = fieldprobe::classify(fd, mirror::facts_of(slot));
    // Its stack is the caller alone, where code without unwind tables made it.
    if (origin == fieldprobe::FdOrigin::kRecorded && (slot & mirror::kNoUnwind) != 0)
      origin = fieldprobe::FdOrigin::kUnseen;
    if (origin == fieldprobe::FdOrigin::kOwn) {
      const uint32_t owner = (slot & mirror::kOwnerMask) >> mirror::kOwnerShift;
      own.emplace_back(fd, owner < image.owners.size() && !image.owners[owner].empty()
                               ? image.owners[owner]
                               : "the probe's or the tracker's");
      continue;
    }
    ++open;
    if (fd >= fieldprobe::kTrackedLimit) ++beyond;
    uint32_t entry = slot & mirror::kEntryMask;
    if (image.stacks.count(entry) == 0) entry = 0;
    if (counts[{origin, entry}]++ == 0) order.emplace_back(origin, entry);
    numbers[{origin, entry}].push_back(fd);
  }
  std::vector<Group> groups;
  // The stacks in the order their groups were made, then those without one.
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    auto rank = [&](uint32_t entry) {
      if (entry == 0) return image.stack_order.size();
      return static_cast<size_t>(std::find(image.stack_order.begin(), image.stack_order.end(), entry) -
                                 image.stack_order.begin());
    };
    return rank(a.second) < rank(b.second);
  });
  int stacks = 0;
  for (const auto& key : order) {
    const auto [origin, entry] = key;
    Group group;
    if (entry != 0) {
      group = image.stacks.at(entry);
      ++stacks;
    }
    group.count = counts[key];
    group.fds = std::move(numbers[key]);
    std::sort(group.fds.begin(), group.fds.end());
    // Without a live table to ask, what each call said it made: the first 16,
    // as a dump describes them.
    if (open_now == nullptr) {
      for (int fd : group.fds) {
        if (group.described.size() == 16) break;
        const auto name = image.names.find(fd);
        if (name != image.names.end()) group.described.push_back({fd, name->second + " (when it was made)"});
      }
    }
    // A record file's own stacks carry no origin; the rest say where they came from.
    const bool plain = origin == fieldprobe::FdOrigin::kRecorded && entry != 0;
    group.origin = plain ? "" : fieldprobe::origin_name(origin);
    if (origin == fieldprobe::FdOrigin::kKeptAcrossExec) group.detail = image.exec_program;
    if (origin == fieldprobe::FdOrigin::kUnseen && entry != 0) {
      const uint32_t k = (image.slots.at(group.fds.front()) & mirror::kOwnerMask) >> mirror::kOwnerShift;
      const std::string object = k < image.causes.size() && !image.causes[k].empty() ? image.causes[k] : "an object";
      group.detail = object + " has no unwind tables for the code that made them (build it with "
                              "-funwind-tables); only the caller is known, the stack may be partial";
    }
    groups.push_back(std::move(group));
  }
  std::sort(own.begin(), own.end());
  groups.push_back(make_group(open, "account",
                         "open=" + std::to_string(open) + " own=" + std::to_string(own.size()) +
                             " beyond=" + std::to_string(beyond) +
                             " complete=" + (open_now != nullptr ? "1" : "0") +
                             " forgotten=0 groups=" + std::to_string(stacks)));
  for (auto& [fd, whose] : own) groups.push_back(make_group(fd, "own", std::move(whose)));
  groups.push_back(make_group(0, "end"));
  return groups;
}

}  // namespace stacktally_run
