#include "mirror_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "mirror_layout.h"
#include "unique_fd.h"

namespace stacktally_run {
namespace {

// Accepts the prefix, a positive pid, a dot and a number, with nothing after it: "p120.3" gives
// pid 120 and sequence 3. The shortest name that can pass has four characters, such as "p7.0". The
// outputs are written only on success.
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

// Where each part of a region lies, so that a part is read on its own: a
// report needs the header, the slots up to the highest descriptor, the group
// numbers and only the groups that open descriptors name.
constexpr uint64_t kSlotsAt = offsetof(mirror::Region, descriptors);
constexpr uint64_t kGroupOfAt = offsetof(mirror::Region, group_of);
constexpr uint64_t kGroupsAt = offsetof(mirror::Region, groups);
constexpr uint64_t kNamesAt = offsetof(mirror::Region, names);

std::string cut_note(const std::string& what, uint64_t at) {
  return std::string("the region ends before ") + what + " (byte " + std::to_string(at) + ")";
}

// Reads count 32-bit words at offset; the words past what could be read stay 0.
size_t read_words(const RegionRead& read, uint64_t offset, uint32_t* words, size_t count) {
  if (count == 0) return 0;
  const size_t got = read(offset, words, count * sizeof(uint32_t));
  const size_t whole = std::min(got, count * sizeof(uint32_t)) / sizeof(uint32_t);
  std::fill(words + whole, words + count, 0u);
  return whole;
}

}  // namespace

// A word of the entry as text: up to its zero or its room, and no space (the
// misuse line is split at spaces).
std::string entry_word(const char* text, size_t room) {
  std::string word(text, strnlen(text, room));
  return word.find_first_of(" \n") == std::string::npos ? word : std::string();
}

// The misuse entries past the names. An entry being written (ready 0) is left
// for the next reading; one whose words are not the probe's is damage.
void read_misuses(const RegionRead& read, Image& image) {
  auto entry = std::make_unique<mirror::MisuseEntry>();
  unsigned bad = 0;
  for (uint32_t i = 0; i < mirror::kMisuses; ++i) {
    const uint64_t at = mirror::kMisusesBytes + uint64_t{i} * sizeof(mirror::MisuseEntry);
    if (read(at, entry.get(), sizeof(*entry)) < sizeof(*entry)) break;  // none written here
    if (entry->ready.load(std::memory_order_relaxed) == 0) continue;
    const std::string kind = entry_word(entry->kind, sizeof(entry->kind));
    const std::string call = entry_word(entry->call, sizeof(entry->call));
    const uint32_t count = entry->count.load(std::memory_order_relaxed);
    if (kind.empty() || call.empty() || count == 0 || entry->length > sizeof(entry->text)) {
      ++bad;
      continue;
    }
    const std::string text = "== group misuse 0 " + kind + " " + std::to_string(entry->fd) + " " + call + " " +
                             std::to_string(count) + "\n" + std::string(entry->text, entry->length);
    std::vector<Group> parsed = parse_record_file(text);
    // The text is the program's memory: anything in it but the misuse's own
    // parts (a group that would count descriptors, an account line) leaves
    // the entry out whole.
    const bool only_parts = std::all_of(parsed.begin(), parsed.end(), [](const Group& group) {
      return group.count == 0 && group.fds.empty() && group.origin.rfind("misuse", 0) == 0;
    });
    if (parsed.empty() || parsed[0].origin != "misuse" || !only_parts) {
      ++bad;
      continue;
    }
    for (Group& group : parsed) image.misuses.push_back(std::move(group));
  }
  if (bad > 0) image.damage.push_back(std::to_string(bad) + (bad == 1 ? " misuse entry" : " misuse entries") +
                                      " not as the probe writes them");
}

bool parse_region(const RegionRead& read, Image& image) {
  // The header is copied out first and every later read is bounded by its
  // numbers only after they are checked: the program may be writing it.
  mirror::Header header;
  memset(static_cast<void*>(&header), 0, sizeof(header));
  const size_t got = read(0, &header, sizeof(header));
  if (got < 8) return false;
  if (header.magic != mirror::kMagic) return false;
  if (header.version != mirror::kVersion) {
    image.damage.push_back("its version is " + std::to_string(header.version) + ", not " +
                           std::to_string(mirror::kVersion));
    return true;
  }
  if (got < sizeof(header)) {
    image.damage.push_back(cut_note("the end of its header", got));
    return true;
  }
  image.uid = header.uid;
  image.start_ticks = header.start_ticks;
  image.dump_uid_known = header.dump_uid_set.load(std::memory_order_acquire) == 1;
  image.dump_uid = header.dump_uid.load(std::memory_order_relaxed);
  const uint32_t state = header.state.load(std::memory_order_relaxed);
  image.exit_dumped = state == mirror::kExitDump;
  image.lost_stacks = header.lost_stacks.load(std::memory_order_relaxed);
  image.log_filed = header.log_filed.load(std::memory_order_relaxed);
  image.log_dropped = header.log_dropped.load(std::memory_order_relaxed);
  image.record_failed = header.record_failed.load(std::memory_order_relaxed) != 0;
  image.exec_pending = state == mirror::kExecPending;
  image.execed = state == mirror::kExeced;
  if (state != mirror::kRunning && state != mirror::kExitDump && !image.exec_pending && !image.execed)
    image.damage.push_back("its state word is " + std::to_string(state));
  image.exec_into.assign(header.exec_into, strnlen(header.exec_into, sizeof(header.exec_into)));
  image.dumps = header.dumps.load(std::memory_order_relaxed);
  image.dumped_ns = static_cast<int64_t>((static_cast<uint64_t>(header.dumped_high.load(std::memory_order_relaxed)) << 32) |
                                         header.dumped_low.load(std::memory_order_relaxed));
  if (header.command_length > sizeof(header.command))
    image.damage.push_back("its command line claims " + std::to_string(header.command_length) +
                           " bytes, the room is " + std::to_string(sizeof(header.command)));
  const std::string_view words(header.command,
                               std::min<size_t>(header.command_length, sizeof(header.command)));
  // "a\0" is "a" and an empty argument after it.
  for (size_t at = 0; !words.empty() && at <= words.size();) {
    const size_t end = std::min(words.find('\0', at), words.size());
    image.argv.emplace_back(words.substr(at, end - at));
    at = end + 1;
  }
  for (const std::string& word : image.argv) image.command += (image.command.empty() ? "" : " ") + word;
  image.exec_program.assign(header.exec_program, strnlen(header.exec_program, sizeof(header.exec_program)));
  for (const auto& owner : header.owners) image.owners.emplace_back(owner, strnlen(owner, sizeof(owner)));
  for (const auto& cause : header.causes) image.causes.emplace_back(cause, strnlen(cause, sizeof(cause)));

  uint32_t high = header.high_fd.load(std::memory_order_relaxed);
  if (high > mirror::kDescriptors) {
    image.damage.push_back("its highest descriptor is " + std::to_string(high) + ", past the " +
                           std::to_string(mirror::kDescriptors) + " it has room for");
    high = mirror::kDescriptors;
  }
  std::vector<uint32_t> slots(high);
  if (read_words(read, kSlotsAt, slots.data(), high) < high)
    image.damage.push_back(cut_note("the slot of descriptor " + std::to_string(high - 1), kSlotsAt));
  // What the call that made each descriptor said it is, for those up to high.
  std::vector<char> names(size_t{high} * mirror::kNameText);
  const size_t names_got = high == 0 ? 0 : read(kNamesAt, names.data(), names.size());
  std::vector<uint32_t> group_of(mirror::kIndex);
  const bool have_index = read_words(read, kGroupOfAt, group_of.data(), group_of.size()) == group_of.size();
  unsigned bad_slots = 0, bad_entries = 0, bad_groups = 0;
  std::vector<std::pair<uint32_t, uint32_t>> groups;  // group, entry
  std::set<uint32_t> entries;
  for (uint32_t fd_number = 0; fd_number < high; ++fd_number) {
    const uint32_t slot = slots[fd_number];
    if (slot == mirror::kClosed) continue;
    if (slot == mirror::kQuarantined) {
      image.quarantined.insert(static_cast<int>(fd_number));
      continue;
    }
    if ((slot & mirror::kOpen) == 0) {
      ++bad_slots;
      continue;
    }
    const uint32_t entry = slot & mirror::kEntryMask;
    // Open all the same: counted, without a stack.
    if (entry > mirror::kIndex && entry != mirror::kNoRoom) {
      ++bad_entries;
      image.slots[static_cast<int>(fd_number)] = slot & ~mirror::kEntryMask;
      continue;
    }
    image.slots[static_cast<int>(fd_number)] = slot;
    if (size_t{fd_number + 1} * mirror::kNameText <= names_got) {
      const char* name = names.data() + size_t{fd_number} * mirror::kNameText;
      const size_t length = strnlen(name, mirror::kNameText);
      if (length > 0 && length < mirror::kNameText) image.names[static_cast<int>(fd_number)] = std::string(name, length);
    }
    if (entry == 0 || entry == mirror::kNoRoom) continue;
    if (!have_index || !entries.insert(entry).second) continue;
    const uint32_t group = group_of[entry - 1];
    if (group == 0 || group == mirror::kNoGroup) continue;
    if (group > mirror::kGroups) {
      ++bad_groups;
      continue;
    }
    groups.emplace_back(group - 1, entry);
  }
  if (bad_slots > 0)
    image.damage.push_back(std::to_string(bad_slots) + " descriptor slots hold no slot the probe writes");
  if (bad_entries > 0)
    image.damage.push_back(std::to_string(bad_entries) + " descriptor slots name an entry past the stack index");
  if (!have_index && !entries.empty()) image.damage.push_back(cut_note("its stack index", kGroupOfAt));
  if (bad_groups > 0)
    image.damage.push_back(std::to_string(bad_groups) + " stack index entries name no group");
  // Entries whose text is not there (being written, or no room) get no
  // stack: their descriptors still count, without frames.
  // A group's number is the order its stack was first made in: the dump's
  // order of a fresh table, near enough.
  std::sort(groups.begin(), groups.end());
  unsigned cut_groups = 0, bad_text = 0;
  auto group_record = std::make_unique<mirror::Group>();
  for (const auto& [group, entry] : groups) {
    mirror::Group& g = *group_record;
    const uint64_t at = kGroupsAt + uint64_t{group} * sizeof(mirror::Group);
    const size_t n = read(at, &g, sizeof(g));
    if (n < offsetof(mirror::Group, text)) {
      ++cut_groups;
      continue;
    }
    if (g.ready.load(std::memory_order_relaxed) == 0) continue;
    const size_t room = n - offsetof(mirror::Group, text);
    if (g.length > room) {
      // Past the file's end the text is gone; past the group's room it was never there.
      if (g.length > sizeof(g.text)) {
        ++bad_text;
      } else {
        ++cut_groups;
      }
      continue;
    }
    const std::string block = "1 bts allocated by:\n" + std::string(g.text, g.length);
    std::vector<Group> parsed = parse_record_file(block);
    if (parsed.empty() || (parsed[0].frames.empty() && g.length > 0)) {
      ++bad_text;
      continue;
    }
    parsed[0].cut = g.cut != 0;
    image.stacks[entry] = std::move(parsed[0]);
    image.stack_order.push_back(entry);
  }
  if (cut_groups > 0)
    image.damage.push_back("the region ends before the text of " + std::to_string(cut_groups) +
                           (cut_groups == 1 ? " stack" : " stacks"));
  if (bad_text > 0)
    image.damage.push_back(std::to_string(bad_text) + (bad_text == 1 ? " stack's" : " stacks'") +
                           " text is not a stack");
  read_misuses(read, image);
  return true;
}

namespace {

bool read_region(int dir_fd, const std::string& name, Image& image, std::string* why) {
  // O_NOFOLLOW and O_NONBLOCK: a link is refused, and a FIFO at the name cannot
  // hold the tool waiting for a writer.
  logdw::UniqueFd fd(openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) {
    *why = std::string("cannot be opened: ") + strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "is not a regular file";
    return false;
  }
  // A hard link would let another user show a region of someone else's as ours.
  if (st.st_nlink != 1) {
    *why = "has " + std::to_string(st.st_nlink) + " links";
    return false;
  }
  image.owner = st.st_uid;
  const int file = fd.get();
  const RegionRead from_file = [file](uint64_t offset, void* into, size_t length) -> size_t {
    size_t done = 0;
    while (done < length) {
      const ssize_t n = pread(file, static_cast<char*>(into) + done, length - done,
                              static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  };
  if (!parse_region(from_file, image)) {
    *why = "is not a mirror region";
    return false;
  }
  return true;
}

}  // namespace

std::set<pid_t> pids_with_regions(const std::string& dir) {
  std::set<pid_t> pids;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return pids;
  while (dirent* entry = readdir(d)) {
    pid_t pid = 0;
    unsigned sequence = 0;
    if (parse_name(entry->d_name, pid, sequence)) pids.insert(pid);
  }
  closedir(d);
  return pids;
}

std::vector<Image> read_mirror(const std::string& dir, const RegionTrust& trusted,
                               std::vector<Refused>* refused, pid_t only) {
  std::map<std::pair<pid_t, unsigned>, Image> found;
  logdw::UniqueFd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) return {};
  DIR* d = fdopendir(dup(dir_fd.get()));
  if (d == nullptr) return {};
  while (dirent* entry = readdir(d)) {
    Image image;
    image.name = entry->d_name;
    if (!parse_name(image.name, image.pid, image.sequence)) continue;
    if (only != 0 && image.pid != only) continue;
    std::string why;
    if (!read_region(dir_fd.get(), image.name, image, &why)) {
      // A half-made region (its header not yet written) is no one's business.
      if (refused != nullptr && why != "is not a mirror region") refused->push_back({image.name, why});
      continue;
    }
    if (trusted && !trusted(image.pid, image.owner)) {
      if (refused != nullptr)
        refused->push_back({image.name, "is owned by uid " + std::to_string(image.owner) +
                                             ", which no process of the program's tree was seen to have"});
      continue;
    }
    const auto key = std::make_pair(image.pid, image.sequence);
    found.emplace(key, std::move(image));
  }
  closedir(d);
  std::vector<Image> images;
  for (auto& [key, image] : found) images.push_back(std::move(image));
  return images;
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
    if (image.quarantined.count(fd) != 0) continue;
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
  // After every count, as in a record file: a misuse holds no descriptor.
  groups.insert(groups.end(), image.misuses.begin(), image.misuses.end());
  groups.push_back(make_group(0, "end"));
  return groups;
}

}  // namespace stacktally_run
