// The probe's side of the mirror (see mirror_layout.h). The region is made
// when the probe loads, before the program can drop a privilege or change its
// directory; a forked child gets a copy of its own, so that the two processes
// never write into each other's; the note points keep it current.
//
// Everything here uses raw system calls: the probe's own open and close are
// the interposed ones, and would record the region as the program's.
#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include <async_safe/log.h>
#include <stacktally/stacktally.h>

#include "dump_names.h"
#include "fill_buffer.h"
#include "frame_objects.h"
#include "mirror_layout.h"
#include "raw_syscall.h"
#include "misuse.h"
#include "record_dir.h"
#include "region_names.h"
#include "reserve.h"
#include "runtime.h"
#include "stack_groups.h"

namespace probe {
namespace {

using mirror::Region;

Region* g_region = nullptr;
// Set once the exit dump has gone to the image's own directory: the record
// file is then the final word, and the mirror's pages are given back.
std::atomic<bool> g_frozen{false};
bool g_last_dump_own = false;
char g_mirror_dir[1024];
char g_name[32];        // "p<pid>.<n>"
char g_dump_dir[4096 + 128];  // the base, then "/p<pid>.<n>.<k>.<program>"

// Straight to the kernel, errno set as the C library's syscall() sets it: that
// one is the probe's own, which would take the region's file for the
// program's and step around the reserve the file is.
long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  const long result = fieldprobe::raw_syscall(number, a, b, c, d);
  if (!fieldprobe::raw_failed(result)) return result;
  errno = static_cast<int>(-result);
  return -1;
}

// The region of the image before this one under the same pid, when that one
// was in an exec call: the exec succeeded, since this image runs. Only its
// header is kept (its name, command and what it exec'd into); its descriptors
// went on into this image, which counts them. A region left in any other state
// is a process whose pid was reused after it ended, and stays whole for the
// report.
bool g_took_over = false;

// Field 22 of /proc/self/stat; 0 if it cannot be read.
uint64_t start_ticks() {
  char text[1024];
  const int fd = static_cast<int>(raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/stat"),
                                      O_RDONLY | O_CLOEXEC));
  if (fd < 0) return 0;
  const long n = raw(SYS_read, fd, reinterpret_cast<long>(text), sizeof(text) - 1);
  raw(SYS_close, fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // The command name in parentheses may hold anything: count from its last ')'.
  const char* p = strrchr(text, ')');
  if (p == nullptr) return 0;
  for (int field = 2; field < 22 && *p != '\0'; ++p)
    if (*p == ' ') ++field;
  uint64_t ticks = 0;
  for (; *p >= '0' && *p <= '9'; ++p) ticks = ticks * 10 + static_cast<uint64_t>(*p - '0');
  return ticks;
}
uint64_t g_start_ticks = 0;

void take_over_from(pid_t pid, unsigned n) {
  char name[32];
  async_safe_format_buffer(name, sizeof(name), "%c%d.%u", mirror::kRegionPrefix, pid, n);
  const int fd = probe::open_in_record_dir(g_mirror_dir, name, O_RDWR, 0, false);
  if (fd < 0) return;
  // Only a region of this uid's own: one another user planted is not written.
  if (!own_plain_file(fd)) {
    raw(SYS_close, fd);
    return;
  }
  void* memory = mmap(nullptr, sizeof(mirror::Header), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory != MAP_FAILED) {
    auto* header = static_cast<mirror::Header*>(memory);
    uint32_t pending = mirror::kExecPending;
    uint32_t running = mirror::kRunning;
    const bool mine = header->magic == mirror::kMagic && header->pid == pid;
    if (mine && header->state.compare_exchange_strong(pending, mirror::kExeced, std::memory_order_acq_rel)) {
      g_took_over = true;
      raw(SYS_fallocate, fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
          static_cast<long>(sizeof(mirror::Header)),
          static_cast<long>(sizeof(Region) - sizeof(mirror::Header)));
    } else if (mine && g_start_ticks != 0 && header->start_ticks == g_start_ticks &&
               header->state.compare_exchange_strong(running, mirror::kExeced, std::memory_order_acq_rel)) {
      // The same process, through an exec that no wrapper saw (a raw system
      // call): what it kept reads here as inherited, as the probe found it.
      header->exec_into[0] = '\0';
      raw(SYS_fallocate, fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
          static_cast<long>(sizeof(mirror::Header)),
          static_cast<long>(sizeof(Region) - sizeof(mirror::Header)));
    }
    munmap(memory, sizeof(mirror::Header));
  }
  raw(SYS_close, fd);
}

char g_path[sizeof(g_mirror_dir) + 32];
// Bytes of the file made real (the fixed part, then whole groups), and why it
// could not grow when it could not: the first reason is kept.
std::atomic<size_t> g_real{0};
std::atomic<const char*> g_shortfall{nullptr};

// Keeps why the region fell short, unless a reason is kept already: threads
// whose stores find no room race here.
void fell_short(const char* why) {
  const char* none = nullptr;
  g_shortfall.compare_exchange_strong(none, why, std::memory_order_relaxed);
}
// Groups asked for at a time: a new stack then rarely waits on the file system.
constexpr uint32_t kGroupsPerGrow = 4;

// What the file-size limit leaves: a grow past it would be a SIGXFSZ.
size_t size_limit() {
  rlimit64 limit{};  // the system call's own layout, 64-bit on every target
  if (raw(SYS_prlimit64, 0, RLIMIT_FSIZE, 0, reinterpret_cast<long>(&limit)) != 0) return SIZE_MAX;
  return limit.rlim_cur >= SIZE_MAX ? SIZE_MAX : static_cast<size_t>(limit.rlim_cur);
}

// The descriptor slots: the first page (numbers 0 to 1023) is made real with
// the rest of the part before the groups, each later one when a number on it
// is first set. Most processes never pass 1023, and a forked child pays for
// every page of its region twice, once made real and once given back at exit
// (about 1.4 us a page here, on top of the fault that maps it).
constexpr size_t kSlotsAt = offsetof(Region, descriptors);
constexpr uint32_t kSlotsPerPage = 4096 / sizeof(uint32_t);
constexpr uint32_t kSlotPages = (mirror::kDescriptors + kSlotsPerPage - 1) / kSlotsPerPage;
// What a region has real from its start: header, index and the first slots.
constexpr size_t kFirstReal = kSlotsAt + 4096;
static_assert(kSlotsAt % 4096 == 0 && kFirstReal <= mirror::kFixedBytes);

// [from, to) of the file allocated now.
bool allocate(int fd, size_t from, size_t to) {
  int result;
  do {
    result = fallocate64(fd, 0, static_cast<off64_t>(from), static_cast<off64_t>(to - from));
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Makes the region's start real up to want (kFirstReal, or the end of a
// group): allocated now, so that a store into it can never meet a full file
// system. The slot pages past the first are left to slot_of. False, with the
// reason kept, when the space or the limit is not there.
bool make_real(int fd, size_t want) {
  const size_t real = g_real.load(std::memory_order_acquire);
  if (want <= real) return true;
  if (fd < 0) {
    fell_short("its file was given up");
    return false;
  }
  if (want > size_limit()) {
    fell_short("the file-size limit is too small for it");
    return false;
  }
  // The C library's call: on a 32-bit target the offsets go in register pairs.
  bool made = real >= kFirstReal || allocate(fd, 0, want < kFirstReal ? want : kFirstReal);
  if (made && want > mirror::kFixedBytes)
    made = allocate(fd, real > mirror::kFixedBytes ? real : mirror::kFixedBytes, want);
  if (!made) {
    fell_short(errno == ENOSPC ? "its file system has no room for it" : "its file could not grow");
    return false;
  }
  size_t now = g_real.load(std::memory_order_relaxed);
  while (now < want && !g_real.compare_exchange_weak(now, want, std::memory_order_acq_rel)) {
  }
  return true;
}

// Room for group g: false when the file cannot hold it.
bool room_for_group(uint32_t g) {
  if (g >= mirror::kGroups) return false;
  const size_t need = mirror::bytes_for_groups(g + 1);
  if (need <= g_real.load(std::memory_order_acquire)) return true;
  // A process's first stack asks for its own group alone: most forked
  // children and short programs have one or two.
  uint32_t count = g == 0 ? 1 : g + kGroupsPerGrow;
  if (count > mirror::kGroups) count = mirror::kGroups;
  return make_real(reserve::number(), mirror::bytes_for_groups(count)) ||
         make_real(reserve::number(), need);
}


// Per page of names: 0 until it is first wanted, then kPageReal or kPageMissing
// (the file could not grow to it; its descriptors then go without words, and
// it is not asked for again). A page is made real before it is touched: one
// past the file's end would be a bus error, and so would a store into a hole
// that a full file system cannot fill.
constexpr uint8_t kPageReal = 1;
constexpr uint8_t kPageMissing = 2;
std::atomic<uint8_t> g_name_pages[mirror::kNamePages];
// The end of the furthest names page made real, for the pages given back.
std::atomic<size_t> g_names_end{0};

// Descriptor fd's words in region, or null when their page is not in the
// file (and, if make, could not be made real). Unlike a group, a names page
// left out is not one of the stacks a report says the mirror lacked: the
// descriptor is counted all the same.
char* name_of(Region* region, uint32_t fd, bool make) {
  if (fd >= mirror::kDescriptors) return nullptr;
  std::atomic<uint8_t>& state = g_name_pages[fd / mirror::kNamesPerPage];
  const uint8_t known = state.load(std::memory_order_acquire);
  if (known == kPageReal) return region->names[fd];
  if (known == kPageMissing || !make) return nullptr;
  const size_t at = mirror::name_page_offset(fd);
  const int file = reserve::number();
  bool made = file >= 0 && at + 4096 <= size_limit();
  if (made) {
    int result;
    do {
      result = fallocate64(file, 0, static_cast<off64_t>(at), 4096);
    } while (result != 0 && errno == EINTR);
    made = result == 0;
  }
  state.store(made ? kPageReal : kPageMissing, std::memory_order_release);
  if (!made) return nullptr;
  size_t end = g_names_end.load(std::memory_order_relaxed);
  while (end < at + 4096 && !g_names_end.compare_exchange_weak(end, at + 4096, std::memory_order_relaxed)) {
  }
  return region->names[fd];
}

// The misuse entries: made real together at the first misuse (0 until then,
// then kPageReal or kPageMissing, as a names page).
std::atomic<uint8_t> g_misuse_pages{0};

mirror::MisuseEntry* misuse_entry(Region* region, uint32_t i) {
  if (i >= mirror::kMisuses) return nullptr;
  uint8_t known = g_misuse_pages.load(std::memory_order_acquire);
  if (known == 0) {
    const int file = reserve::number();
    constexpr size_t kBytes = sizeof(region->misuses);
    bool made = file >= 0 && mirror::kMisusesBytes + kBytes <= size_limit();
    if (made) {
      int result;
      do {
        result = fallocate64(file, 0, static_cast<off64_t>(mirror::kMisusesBytes), kBytes);
      } while (result != 0 && errno == EINTR);
      made = result == 0;
    }
    uint8_t expected = 0;
    g_misuse_pages.compare_exchange_strong(expected, made ? kPageReal : kPageMissing,
                                           std::memory_order_acq_rel);
    known = g_misuse_pages.load(std::memory_order_acquire);
  }
  return known == kPageReal ? &region->misuses[i] : nullptr;
}

// Per page of descriptor slots past the first: 0 until a number on it is
// first set, then kPageReal or kPageMissing, as a names page.
std::atomic<uint8_t> g_slot_pages[kSlotPages];
// The end of the furthest slot page made real, for the pages given back.
std::atomic<size_t> g_slots_end{0};

// Descriptor fd's slot in region, or null when its page is not in the file
// (and, if make, could not be made real): a store into a hole, or a load from
// one through the mapping, is a page the file system may not have.
std::atomic<uint32_t>* slot_of(Region* region, uint32_t fd, bool make) {
  if (fd >= mirror::kDescriptors) return nullptr;
  const uint32_t page = fd / kSlotsPerPage;
  if (page == 0) return &region->descriptors[fd];
  std::atomic<uint8_t>& state = g_slot_pages[page];
  uint8_t known = state.load(std::memory_order_acquire);
  if (known == 0 && make) {
    const int file = reserve::number_here();
    // Given up for a moment (a dump or a call at the descriptor limit): this
    // slot goes without, the page is asked for again by the next.
    if (file < 0) return nullptr;
    const size_t at = kSlotsAt + size_t{page} * 4096;
    const bool made = at + 4096 <= size_limit() && allocate(file, at, at + 4096);
    uint8_t expected = 0;
    state.compare_exchange_strong(expected, made ? kPageReal : kPageMissing, std::memory_order_acq_rel);
    known = state.load(std::memory_order_acquire);
    size_t end = g_slots_end.load(std::memory_order_relaxed);
    while (made && end < at + 4096 &&
           !g_slots_end.compare_exchange_weak(end, at + 4096, std::memory_order_relaxed)) {
    }
  }
  return known == kPageReal ? &region->descriptors[fd] : nullptr;
}

int reopen_region() {
  const int fd = probe::open_in_record_dir(g_mirror_dir, g_name, O_RDWR, 0, false);
  return fd < 0 ? -1 : fd;
}

// Makes "<dir>/p<pid>.<n>" for the first free n (keyed past a name another
// uid holds: region_names.h), its fixed part real, and mapped; *fd_out is its
// descriptor. Null if the mirror cannot be had (then the
// run goes on without it, and the record file says why).
Region* make_region(pid_t pid, int* fd_out) {
  g_real.store(0, std::memory_order_relaxed);
  g_names_end.store(0, std::memory_order_relaxed);
  for (auto& page : g_name_pages) page.store(0, std::memory_order_relaxed);
  g_misuse_pages.store(0, std::memory_order_relaxed);
  for (auto& page : g_slot_pages) page.store(0, std::memory_order_relaxed);
  g_slots_end.store(0, std::memory_order_relaxed);
  // The newest image of this pid that this uid made: the one an exec replaced.
  constexpr unsigned kNone = ~0u;
  unsigned previous = kNone;
  unsigned keyed = 0;  // keyed names tried so far, once another uid holds a plain one
  bool plain = true;
  for (unsigned step = 0;; ++step) {
    if (plain && step == region_names::kPlain) break;
    if (!plain && keyed == region_names::kKeyed) break;
    const unsigned n = plain ? step : region_names::keyed(pid, keyed++);
    async_safe_format_buffer(g_name, sizeof(g_name), "%c%d.%u", mirror::kRegionPrefix, pid, n);
    async_safe_format_buffer(g_path, sizeof(g_path), "%s/%s", g_mirror_dir, g_name);
    // No link at any level: another uid's link in place of the directory, or of
    // a level above it, would have the region made where that uid chose.
    const int fd = probe::open_in_record_dir(g_mirror_dir, g_name, O_RDWR | O_CREAT | O_EXCL, 0600, false);
    if (fd == -EEXIST) {
      struct statx st {};
      const bool own = !fieldprobe::raw_failed(fieldprobe::raw_syscall(
                           SYS_statx, AT_FDCWD, reinterpret_cast<long>(g_path),
                           AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_UID,
                           reinterpret_cast<long>(&st))) &&
                       S_ISREG(st.stx_mode) && st.stx_uid == effective_uid();
      if (own) {
        previous = n;
      } else if (plain && region_names::have_key()) {
        plain = false;  // from here on, names no other uid can foresee
      }
      continue;
    }
    if (fd < 0) {
      g_shortfall.store("its file could not be made", std::memory_order_relaxed);
      return nullptr;
    }
    void* memory = MAP_FAILED;
    // The whole region is mapped, but only what the file holds is touched.
    if (make_real(fd, kFirstReal)) {
      memory = mmap(nullptr, sizeof(Region), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (memory == MAP_FAILED) g_shortfall.store("it could not be mapped", std::memory_order_relaxed);
    }
    // The image before this one under the same pid, also when this one gets
    // no region: the reader then takes this image's record file, and the
    // region of the image it replaced says it was replaced.
    if (previous != kNone) take_over_from(pid, previous);
    if (memory == MAP_FAILED) {
      raw(SYS_close, fd);
      raw(SYS_unlinkat, AT_FDCWD, reinterpret_cast<long>(g_path), 0);
      return nullptr;
    }
    *fd_out = fd;
    return static_cast<Region*>(memory);
  }
  g_shortfall.store("no name was free for it", std::memory_order_relaxed);
  return nullptr;
}

void fill_header(Region* region, pid_t pid) {
  region->header.start_ticks = g_start_ticks;
  region->header.magic = mirror::kMagic;
  region->header.version = mirror::kVersion;
  region->header.pid = pid;
  region->header.uid = static_cast<uint32_t>(raw(SYS_getuid));
  region->header.state.store(mirror::kRunning, std::memory_order_release);
}

// Over the text of a stack that an image before an exec wrote.
uint64_t text_hash(const char* text, size_t length) {
  uint64_t hash = 0x84222325cbf29ce4ull;
  for (size_t i = 0; i < length; ++i) hash = (hash ^ static_cast<unsigned char>(text[i])) * 0x100000001b3ull;
  return hash == 0 ? 1 : hash;
}

// The frame lines, then the objects of the frames as a record file gives them
// (the group is block 0), numbered for this group alone. The objects' lines
// are made first, so that the frames leave room for them; an object whose
// line does not fit reads as unknown.
void write_group(mirror::Group& group, const std::vector<unwindstack::FrameData>& frames) {
  constexpr size_t kObjectText = 1536;
  probe::StackObjects objects;
  objects.fill(frames);
  probe::ObjectTable<stacktally::kMaxFrames> table;
  table.reset();
  char object_text[kObjectText];
  size_t object_length = 0;
  for (size_t j = 0; j < objects.size; ++j) {
    const uint32_t before = table.count;
    const int k = table.number_of(objects.paths[j]);
    if (k < 0 || table.count == before) continue;
    const int n = async_safe_format_buffer(object_text + object_length, kObjectText - object_length,
                                           "== object %d %s\n", k, objects.paths[j]);
    if (n > 0 && object_length + static_cast<size_t>(n) < kObjectText) {
      object_length += static_cast<size_t>(n);
    } else {
      objects.paths[j] = nullptr;  // and every later frame of that object
      for (size_t later = j + 1; later < objects.size; ++later)
        if (objects.paths[later] == table.paths[k]) objects.paths[later] = nullptr;
    }
  }
  char list[512];
  // The same table again: each frame gets the number its object got above.
  stacktally::FillBuffer line(list, sizeof(list));
  line.append("== objects 0");
  for (size_t j = 0; j < objects.size; ++j) {
    const int k = table.number_of(objects.paths[j]);
    if (k < 0) {
      line.append(" -");
    } else {
      line.append(" %d", k);
    }
  }
  line.append("\n");
  const size_t list_length = line.text_length() < sizeof(list) ? line.text_length() : 0;
  const size_t room = mirror::kGroupText - object_length - list_length;

  uint32_t at = 0;
  for (size_t j = 0; j < frames.size(); ++j) {
    char frame_line[1024];
    const int n = async_safe_format_buffer(frame_line, sizeof(frame_line), "  %zu: %s+%llu\n", j,
                                           frames[j].function_name.c_str(),
                                           static_cast<unsigned long long>(frames[j].function_offset));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(frame_line) || at + n > room) {
      group.cut = 1;
      break;
    }
    memcpy(group.text + at, frame_line, static_cast<size_t>(n));
    at += static_cast<uint32_t>(n);
  }
  memcpy(group.text + at, list, list_length);
  at += static_cast<uint32_t>(list_length);
  memcpy(group.text + at, object_text, object_length);
  at += static_cast<uint32_t>(object_length);
  group.length = at;
  group.ready.store(1, std::memory_order_release);
}

void write_group_text(mirror::Group& group, const char* text, size_t length) {
  // Whole lines only: the reader drops a partial last one anyway.
  size_t at = length < mirror::kGroupText ? length : mirror::kGroupText;
  while (at > 0 && at < length && text[at - 1] != '\n') --at;
  memcpy(group.text, text, at);
  group.length = static_cast<uint32_t>(at);
  group.cut = at < length ? 1 : 0;
  group.ready.store(1, std::memory_order_release);
}

// A stack's index entry lives while descriptors use it. refs counts them, or
// is kDead once the last one closed: the entry's key becomes a tombstone that
// a new stack may take, and its group goes back for reuse. So a process that
// has run through thousands of code paths still has room for the stacks of
// what it holds now.
constexpr uint32_t kDead = 0xffffffffu;
constexpr uint64_t kTombstone = ~0ull;

// A free group for entry i, made real; kGroups when every one is in use, and
// kLost when the file could not grow to the one it got. Groups are first
// taken in order (each asks the file to grow); once all have been, a free one
// is looked for among those the file holds.
constexpr uint32_t kLost = mirror::kGroups + 1;

uint32_t take_group(Region* region, uint32_t i) {
  const uint32_t made = region->header.next_group.fetch_add(1, std::memory_order_relaxed);
  if (made < mirror::kGroups) {
    if (!room_for_group(made)) return kLost;
    region->group_entry[made].store(i + 1, std::memory_order_relaxed);
    return made;
  }
  const uint32_t held = mirror::groups_in(g_real.load(std::memory_order_acquire));
  for (uint32_t step = 0; step < mirror::kGroups; ++step) {
    const uint32_t g = (made + step) % mirror::kGroups;
    if (g >= held) continue;
    uint32_t owner = 0;
    if (region->group_entry[g].load(std::memory_order_relaxed) == 0 &&
        region->group_entry[g].compare_exchange_strong(owner, i + 1, std::memory_order_acq_rel))
      return g;
  }
  return mirror::kGroups;
}

// One more descriptor on entry i, unless it has died meanwhile.
bool hold_entry(Region* region, uint32_t i) {
  uint32_t refs = region->refs[i].load(std::memory_order_relaxed);
  while (refs != kDead)
    if (region->refs[i].compare_exchange_weak(refs, refs + 1, std::memory_order_acq_rel)) return true;
  return false;
}

// Entry i for good, if no descriptor holds it (a thread that found the key
// meanwhile may have taken it back to life): its key a tombstone, its group
// free.
void retire_entry(Region* region, uint32_t i) {
  uint32_t none = 0;
  if (!region->refs[i].compare_exchange_strong(none, kDead, std::memory_order_acq_rel)) return;
  const uint32_t group = region->group_of[i].exchange(0, std::memory_order_acq_rel);
  if (group != 0 && group <= mirror::kGroups) {
    region->groups[group - 1].ready.store(0, std::memory_order_release);
    region->group_entry[group - 1].store(0, std::memory_order_release);
  }
  region->keys[i].store(kTombstone, std::memory_order_release);
}

// The entries that lost their last descriptor most recently stay as they are,
// text and all, until this ring pushes them out: a code path that opens and
// closes in turn (a loop over files, a connection a request) would otherwise
// write its stack's text again on every open, which cost more than the rest
// of the mirror's bookkeeping together. An entry may sit in the ring twice, or
// be named by it after it was retired and taken by another stack; retiring
// only ever takes one that nothing holds, so a stale name costs a cached
// stack at most. The ring is the process's own: a forked child's copy names
// the same entries of the copy of the index it gets.
constexpr uint32_t kIdle = 16;
std::atomic<uint32_t> g_idle[kIdle];  // entry + 1; 0 for none
std::atomic<uint32_t> g_idle_next{0};

void park_entry(Region* region, uint32_t i) {
  // Parked last already (a code path that opens and closes in turn): the ring
  // stays as it is, and two read-modify-writes a close are saved. A name there
  // that a racing park is about to push out costs the entry its text at most.
  const uint32_t last = g_idle_next.load(std::memory_order_relaxed) - 1;
  if (g_idle[last % kIdle].load(std::memory_order_acquire) == i + 1) return;
  const uint32_t at = g_idle_next.fetch_add(1, std::memory_order_relaxed) % kIdle;
  const uint32_t pushed = g_idle[at].exchange(i + 1, std::memory_order_acq_rel);
  if (pushed != 0 && pushed != i + 1) retire_entry(region, pushed - 1);
}

// Every parked entry retired: for a stack that finds the index or the groups
// full, so that the cache never costs a live stack its room.
bool retire_parked(Region* region) {
  bool any = false;
  for (auto& idle : g_idle) {
    const uint32_t parked = idle.exchange(0, std::memory_order_acq_rel);
    if (parked == 0 || parked > mirror::kIndex) continue;
    const uint32_t refs = region->refs[parked - 1].load(std::memory_order_relaxed);
    retire_entry(region, parked - 1);
    any = any || refs == 0;
  }
  return any;
}

// One descriptor fewer on the entry of a slot; the last one parks it.
void release_entry(Region* region, uint32_t slot) {
  const uint32_t entry = slot & mirror::kEntryMask;
  if (entry == 0 || entry > mirror::kIndex) return;
  const uint32_t i = entry - 1;
  if (region->refs[i].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  park_entry(region, i);
}

// The index entry + 1 of a stack, held for one descriptor, and made (with its
// group, written by write) when it is new; kNoRoom when the index is full.
template <typename Write>
uint32_t entry_of(Region* region, uint64_t hash, Write write) {
  if (hash == kTombstone) hash = kTombstone - 1;
  for (;;) {
    uint32_t i = static_cast<uint32_t>(hash % mirror::kIndex);
    uint32_t free_at = mirror::kIndex;  // the first tombstone on the way
    bool empty_found = false;
    for (uint32_t step = 0; step < mirror::kIndex; ++step, i = (i + 1) % mirror::kIndex) {
      const uint64_t key = region->keys[i].load(std::memory_order_acquire);
      if (key == hash && hold_entry(region, i)) return i + 1;
      if (key == kTombstone && free_at == mirror::kIndex) free_at = i;
      if (key == 0) {
        if (free_at == mirror::kIndex) free_at = i;
        empty_found = true;
        break;
      }
    }
    if (free_at == mirror::kIndex) {
      if (retire_parked(region)) continue;
      return mirror::kNoRoom;
    }
    // Past every entry the stack could have: take the first free one, or look
    // again if another thread took it first.
    uint64_t expected = empty_found && region->keys[free_at].load(std::memory_order_relaxed) == 0 ? 0 : kTombstone;
    if (!region->keys[free_at].compare_exchange_strong(expected, hash, std::memory_order_acq_rel)) continue;
    // A tombstone's count is kDead; a fresh entry's may already hold a
    // descriptor of a thread that found the key just now.
    uint32_t dead = kDead;
    if (!region->refs[free_at].compare_exchange_strong(dead, 1, std::memory_order_acq_rel))
      region->refs[free_at].fetch_add(1, std::memory_order_acq_rel);
    uint32_t g = take_group(region, free_at);
    if (g == mirror::kGroups && retire_parked(region)) g = take_group(region, free_at);
    if (g < mirror::kGroups) {
      write(region->groups[g]);
      region->group_of[free_at].store(g + 1, std::memory_order_release);
    } else {
      // A stack the file had no room for is counted: the report says how
      // many it lacks. One past the groups' number is the index's limit.
      if (g == kLost) region->header.lost_stacks.fetch_add(1, std::memory_order_relaxed);
      region->group_of[free_at].store(mirror::kNoGroup, std::memory_order_release);
    }
    return free_at + 1;
  }
}

void set_slot(int fd, uint32_t value) {
  Region* region = g_region;
  if (region == nullptr || fd < 0 || static_cast<uint32_t>(fd) >= mirror::kDescriptors) return;
  if (g_frozen.load(std::memory_order_relaxed)) return;
  std::atomic<uint32_t>* slot = slot_of(region, static_cast<uint32_t>(fd), value != mirror::kClosed);
  if (slot == nullptr) {
    // Never set, so nothing to close; a descriptor with no room is counted
    // as lost, and its entry let go.
    if (value == mirror::kClosed) return;
    fell_short("its file could not grow");
    region->header.lost_stacks.fetch_add(1, std::memory_order_relaxed);
    release_entry(region, value);
    return;
  }
  release_entry(region, slot->exchange(value, std::memory_order_acq_rel));
  uint32_t high = region->header.high_fd.load(std::memory_order_relaxed);
  const uint32_t want = static_cast<uint32_t>(fd) + 1;
  while (value != mirror::kClosed && high < want &&
         !region->header.high_fd.compare_exchange_weak(high, want, std::memory_order_relaxed)) {
  }
}

// A forked child must not write into its parent's region: it takes a copy of
// what it inherited into a region of its own, and the parent's mapping goes.
void after_fork_in_child() {
  Region* parent = g_region;
  if (parent == nullptr) return;
  g_region = nullptr;
  const pid_t pid = static_cast<pid_t>(raw(SYS_getpid));
  g_start_ticks = start_ticks();
  // The reserve is the parent's file: the child's own takes its number. What
  // the parent's file held is known only until the child's is made.
  const size_t parent_real = g_real.load(std::memory_order_relaxed);
  bool parent_names[mirror::kNamePages];
  for (uint32_t page = 0; page < mirror::kNamePages; ++page)
    parent_names[page] = g_name_pages[page].load(std::memory_order_relaxed) == kPageReal;
  bool parent_slots[kSlotPages];
  parent_slots[0] = true;
  for (uint32_t page = 1; page < kSlotPages; ++page)
    parent_slots[page] = g_slot_pages[page].load(std::memory_order_relaxed) == kPageReal;
  int fd = -1;
  Region* child = make_region(pid, &fd);
  if (child == nullptr) {
    reserve::give_up();
    reserve::retake();
    munmap(parent, sizeof(Region));
    return;
  }
  const int held = reserve::number();
  if (held >= 0 && raw(SYS_dup3, fd, held, O_CLOEXEC) == held) {
    raw(SYS_close, fd);
  } else {
    reserve::give_up();
    reserve::hold(fd, reopen_region);
  }
  memcpy(static_cast<void*>(&child->header), &parent->header, sizeof(child->header));
  const uint32_t high = parent->header.high_fd.load(std::memory_order_relaxed);
  // What the child holds from now on was its parent's doing.
  for (uint32_t n = 0; n < high && n < mirror::kDescriptors; ++n) {
    if (!parent_slots[n / kSlotsPerPage]) {
      n = (n / kSlotsPerPage + 1) * kSlotsPerPage - 1;  // a hole: nothing set there
      continue;
    }
    const uint32_t slot = parent->descriptors[n].load(std::memory_order_relaxed);
    if (slot == mirror::kClosed) continue;
    std::atomic<uint32_t>* into = slot_of(child, n, true);
    if (into == nullptr) {
      child->header.lost_stacks.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // Words first, as on an open: a reader that sees the slot has them.
    if (parent_names[n / mirror::kNamesPerPage] && parent->names[n][0] != '\0') {
      if (char* name = name_of(child, n, true)) memcpy(name, parent->names[n], mirror::kNameText);
    }
    into->store((slot & mirror::kOwn) != 0 ? slot : slot | mirror::kFromParent, std::memory_order_relaxed);
  }
  // Entry by entry, and only those in use: a page written, even with zeros,
  // is a page the child's region keeps, and most of the index is empty. Each
  // stack took one entry and one group number, so the look ends once that
  // many are found (at once for a parent that recorded nothing: every page
  // read is a page fault in the child).
  const uint32_t taken = parent->header.next_group.load(std::memory_order_relaxed);
  for (uint32_t i = 0, found = 0; i < mirror::kIndex && found < taken; ++i) {
    const uint64_t key = parent->keys[i].load(std::memory_order_relaxed);
    if (key == 0) continue;
    ++found;
    child->keys[i].store(key, std::memory_order_relaxed);
    child->group_of[i].store(parent->group_of[i].load(std::memory_order_relaxed),
                             std::memory_order_relaxed);
    child->refs[i].store(parent->refs[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  // The groups the parent's file held, as far as the child's can hold them;
  // an entry whose group did not fit has no stack in the child.
  uint32_t groups = mirror::groups_in(parent_real);
  if (groups > taken) groups = taken;
  if (groups > 0 && !make_real(reserve::number(), mirror::bytes_for_groups(groups)))
    groups = mirror::groups_in(g_real.load(std::memory_order_relaxed));
  memcpy(static_cast<void*>(child->groups), parent->groups, groups * sizeof(child->groups[0]));
  memcpy(static_cast<void*>(child->group_entry), parent->group_entry, groups * sizeof(child->group_entry[0]));
  for (uint32_t i = 0; groups < taken && i < mirror::kIndex; ++i) {
    const uint32_t g = child->group_of[i].load(std::memory_order_relaxed);
    if (g != 0 && g != mirror::kNoGroup && g > groups) {
      child->group_of[i].store(mirror::kNoGroup, std::memory_order_relaxed);
      child->header.lost_stacks.fetch_add(1, std::memory_order_relaxed);
    }
  }
  child->header.dumps.store(0, std::memory_order_relaxed);
  fill_header(child, pid);
  // Nothing holds the parent's address but g_region, and only this thread
  // runs in the child: the copy stays where it was mapped. Moving it over the
  // parent's mapping instead (mremap) took 40 to 200 us a child here, against
  // 10 to 30 us for the unmapping alone.
  g_region = child;
  munmap(parent, sizeof(Region));
}

// Before the probe's own start-up (priority 101 runs before the default), so
// that the region exists once recording starts. The C library passes the
// program's arguments to constructors.
__attribute__((constructor(101))) void mirror_init(int argc, char** argv, char**) {
  const char* dir = getenv("STACKTALLY_PROBE_MIRROR");
  if (dir == nullptr || *dir == '\0' || strlen(dir) >= sizeof(g_mirror_dir)) return;
  strcpy(g_mirror_dir, dir);
  region_names::load_key();
  const pid_t pid = static_cast<pid_t>(raw(SYS_getpid));
  g_start_ticks = start_ticks();
  int fd = -1;
  Region* region = make_region(pid, &fd);
  if (region == nullptr) {
    // The reserve is still the exit path's room.
    const long root = raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/"), O_PATH | O_CLOEXEC);
    if (root >= 0) reserve::hold(static_cast<int>(root), nullptr);
    return;
  }
  uint32_t at = 0;
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
    for (const char* c = argv[i]; *c != '\0' && at + 2 < sizeof(region->header.command); ++c)
      region->header.command[at++] = *c;
    if (i + 1 < argc && at + 2 < sizeof(region->header.command)) region->header.command[at++] = '\0';
  }
  region->header.command_length = at;
  fill_header(region, pid);
  g_region = region;
  reserve::hold(fd, reopen_region);
  pthread_atfork(nullptr, nullptr, after_fork_in_child);
}

}  // namespace

bool mirror_opened_with_stack(int fd) {
  BtEntry* entry = fd < 0 ? nullptr : stack_traces.at(static_cast<uint32_t>(fd));
  if (entry == nullptr) return false;
  Region* region = g_region;
  const bool mirrored = region != nullptr && static_cast<uint32_t>(fd) < mirror::kDescriptors &&
                        !g_frozen.load(std::memory_order_relaxed);
  uint32_t slot = mirror::kOpen;
  {
    // The tracker's own slot lock, just released by add_backtrace on this
    // thread: the program holds no part of it.
    std::lock_guard<std::mutex> lock(entry->mutex);
    // One key of the frames for the misuse records (which learn the maker's
    // stack here, if they know it) and the mirror's index.
    const uint64_t key = misuse::key_of(entry->frames);
    misuse::made_with(fd, key);
    // As short a stack as the account leaves without a group has none here.
    if (entry->frames.size() < stacktally::kMinGroupFrames) return false;
    if (mirrored) {
      const auto& frames = entry->frames;
      slot |= entry_of(region, key, [&](mirror::Group& group) { write_group(group, frames); });
    }
  }
  if (mirrored) set_slot(fd, slot);
  return true;
}

// Byte by byte through atomics: the same number's words can be written by two
// threads in turn (one closes it, the other's open gets it) with only the
// kernel's table between them, and a reader may be copying them meanwhile.
void store_text(char* out, const char* text) {
  size_t i = 0;
  for (; i + 1 < mirror::kNameText && text[i] != '\0'; ++i) __atomic_store_n(&out[i], text[i], __ATOMIC_RELAXED);
  __atomic_store_n(&out[i], '\0', __ATOMIC_RELAXED);
}

void mirror_name(int fd) {
  Region* region = g_region;
  if (region == nullptr || fd < 0 || static_cast<uint32_t>(fd) >= mirror::kDescriptors) return;
  if (g_frozen.load(std::memory_order_relaxed)) return;
  char text[mirror::kNameText];
  text[0] = '\0';
  const ThreadState& t = t_state;
  if (t.made_path != nullptr) {
    // Straight from the call's argument: the common case, on every open.
    if (t.made_path[0] != '\0') {
      if (char* name = name_of(region, static_cast<uint32_t>(fd), true)) store_text(name, t.made_path);
      return;
    }
  } else if (t.made_copy_of >= 0 && static_cast<uint32_t>(t.made_copy_of) < mirror::kDescriptors &&
             t.made_copy_of != fd) {
    // Only a page the file holds: the copy's original may have gone unnamed.
    const char* from = name_of(region, static_cast<uint32_t>(t.made_copy_of), false);
    size_t i = 0;
    for (; from != nullptr && i + 1 < mirror::kNameText; ++i)
      if ((text[i] = __atomic_load_n(&from[i], __ATOMIC_RELAXED)) == '\0') break;
    text[i] = '\0';
  } else if (t.made_domain >= 0) {
    const int domain = t.made_domain;
    const int type = t.made_type & 0xf;
    const char* family = domain == AF_UNIX ? "AF_UNIX" : domain == AF_INET ? "AF_INET" : domain == AF_INET6 ? "AF_INET6"
                       : domain == AF_NETLINK ? "AF_NETLINK" : domain == AF_PACKET ? "AF_PACKET" : nullptr;
    const char* kind = type == SOCK_STREAM ? "stream" : type == SOCK_DGRAM ? "datagram" : type == SOCK_SEQPACKET ? "seqpacket"
                     : type == SOCK_RAW ? "raw" : "";
    if (family != nullptr) {
      async_safe_format_buffer(text, sizeof(text), "%s %s socket", family, kind);
    } else {
      async_safe_format_buffer(text, sizeof(text), "socket of family %d", domain);
    }
  }
  if (text[0] == '\0' && t.call_name != nullptr) async_safe_format_buffer(text, sizeof(text), "made by %s()", t.call_name);
  // A number closed and opened again must not keep its last maker's words, so
  // even an empty text is stored where the page is there; a page is not made
  // for one.
  if (char* name = name_of(region, static_cast<uint32_t>(fd), text[0] != '\0')) store_text(name, text);
}

void mirror_opened_partial(int fd, const void* site, const char* object, uintptr_t base) {
  Region* region = g_region;
  if (region == nullptr || fd < 0 || static_cast<uint32_t>(fd) >= mirror::kDescriptors) return;
  if (g_frozen.load(std::memory_order_relaxed)) return;
  uint32_t k = 0;
  while (k < mirror::kCauses && region->header.causes[k][0] != '\0' &&
         strncmp(region->header.causes[k], object, sizeof(region->header.causes[k])) != 0)
    ++k;
  if (k == mirror::kCauses) k = mirror::kCauses - 1;
  if (region->header.causes[k][0] == '\0') {
    const size_t n = strnlen(object, sizeof(region->header.causes[k]) - 1);
    memcpy(region->header.causes[k], object, n);
    region->header.causes[k][n] = '\0';
  }
  char text[512];
  const int n = async_safe_format_buffer(text, sizeof(text), "  0: +%llu\n== objects 0 0\n== object 0 %s\n",
                                         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(site) - base),
                                         object);
  uint32_t slot = mirror::kOpen | mirror::kNoUnwind | (k << mirror::kOwnerShift);
  if (n > 0 && static_cast<size_t>(n) < sizeof(text)) {
    const size_t length = static_cast<size_t>(n);
    slot |= entry_of(region, text_hash(text, length),
                     [&](mirror::Group& group) { write_group_text(group, text, length); });
  }
  set_slot(fd, slot);
}

void mirror_opened_unwalked(int fd) {
  Region* region = g_region;
  if (region == nullptr || fd < 0 || static_cast<uint32_t>(fd) >= mirror::kDescriptors) return;
  if (g_frozen.load(std::memory_order_relaxed)) return;
  set_slot(fd, mirror::kOpen);
}

void mirror_opened_without_stack(int fd) { set_slot(fd, mirror::kOpen | mirror::kInSignal); }

void mirror_noted(int fd, bool own, unsigned owner) {
  const uint32_t mine = own ? mirror::kOwn | ((owner << mirror::kOwnerShift) & mirror::kOwnerMask) : 0;
  set_slot(fd, mirror::kOpen | mine);
}

void mirror_owners(const char* const* names, size_t count) {
  Region* region = g_region;
  if (region == nullptr) return;
  for (size_t i = 0; i < count && i < mirror::kOwners; ++i) {
    const size_t n = strnlen(names[i], sizeof(region->header.owners[i]) - 1);
    memcpy(region->header.owners[i], names[i], n);
    region->header.owners[i][n] = '\0';
  }
}

void mirror_inherited(int fd, const char* program, const char* frames, size_t length) {
  Region* region = g_region;
  if (region == nullptr || fd < 0 || static_cast<uint32_t>(fd) >= mirror::kDescriptors) return;
  uint32_t slot = mirror::kOpen | mirror::kInherited;
  if (frames != nullptr && length > 0) {
    slot |= mirror::kExecKept | entry_of(region, text_hash(frames, length), [&](mirror::Group& group) {
              write_group_text(group, frames, length);
            });
    if (region->header.exec_program[0] == '\0' && program != nullptr) {
      const size_t n = strnlen(program, sizeof(region->header.exec_program) - 1);
      memcpy(region->header.exec_program, program, n);
      region->header.exec_program[n] = '\0';
    }
  }
  set_slot(fd, slot);
}

void mirror_closing(int fd) { set_slot(fd, mirror::kClosed); }
void mirror_quarantined(int fd) { set_slot(fd, mirror::kQuarantined); }

void mirror_misuse(uint32_t i) {
  Region* region = g_region;
  if (region == nullptr || g_frozen.load(std::memory_order_relaxed)) return;
  misuse::Record record;
  if (!misuse::record(i, record)) return;
  mirror::MisuseEntry* entry = misuse_entry(region, i);
  if (entry == nullptr) return;
  const misuse::Stack* blocks[3] = {&record.at, &record.closed_by, &record.made_by};
  const char* names[3] = {nullptr, "misuse-closed-by", record.made_inherited ? "misuse-made-inherited" : "misuse-made-by"};
  // Objects first, into a buffer of their own, so that a long stack cuts
  // frames rather than the lines that name their objects.
  char objects_text[1536];
  stacktally::FillBuffer objects(objects_text, sizeof(objects_text));
  probe::ObjectTable<stacktally::kMaxFrames> table;
  table.reset();
  uint32_t block = 0;
  for (int b = 0; b < 3; ++b) {
    const bool present = b == 0 || blocks[b]->size != 0 || (b == 2 && record.made_inherited);
    if (!present) continue;
    probe::StackObjects paths;
    paths.size = blocks[b]->size;
    for (size_t j = 0; j < paths.size; ++j) paths.paths[j] = probe::object_of(blocks[b]->frames[j]);
    probe::append_objects_line(objects, block++, paths.paths, paths.size, table);
  }
  for (uint32_t k = 0; k < table.count; ++k) objects.append("== object %u %s\n", k, table.paths[k]);
  const size_t objects_length = objects.text_length() < sizeof(objects_text) ? objects.text_length() : 0;
  const size_t room = sizeof(entry->text) - objects_length;
  stacktally::FillBuffer text(entry->text, room);
  size_t whole = 0;  // the text up to its last whole line within room
  for (int b = 0; b < 3; ++b) {
    const bool present = b == 0 || blocks[b]->size != 0 || (b == 2 && record.made_inherited);
    if (!present) continue;
    if (names[b] != nullptr) text.append("== group %s 0\n", names[b]);
    if (text.text_length() <= room) whole = text.text_length();
    for (size_t j = 0; j < blocks[b]->size; ++j) {
      text.append("  %zu: %s+%llu\n", j, blocks[b]->frames[j].function_name.c_str(),
                  static_cast<unsigned long long>(blocks[b]->frames[j].function_offset));
      if (text.text_length() <= room) whole = text.text_length();
    }
  }
  memcpy(entry->text + whole, objects_text, objects_length);
  entry->length = static_cast<uint32_t>(whole + objects_length);
  entry->fd = record.fd;
  async_safe_format_buffer(entry->kind, sizeof(entry->kind), "%s", misuse::kind_name(record.kind));
  async_safe_format_buffer(entry->call, sizeof(entry->call), "%s", record.call);
  entry->count.store(record.count, std::memory_order_relaxed);
  entry->ready.store(1, std::memory_order_release);
}

void mirror_misuse_count(uint32_t i, uint32_t count) {
  Region* region = g_region;
  if (region == nullptr || g_frozen.load(std::memory_order_relaxed) || i >= mirror::kMisuses) return;
  if (g_misuse_pages.load(std::memory_order_acquire) != kPageReal) return;
  region->misuses[i].count.store(count, std::memory_order_relaxed);
}

void mirror_exec_pending(const char* program) {
  Region* region = g_region;
  if (region == nullptr || g_frozen.load(std::memory_order_relaxed)) return;
  const size_t n = program != nullptr ? strnlen(program, sizeof(region->header.exec_into) - 1) : 0;
  memcpy(region->header.exec_into, program, n);
  region->header.exec_into[n] = '\0';
  region->header.state.store(mirror::kExecPending, std::memory_order_release);
}

bool mirror_took_over() { return g_took_over; }

void mirror_exec_failed() {
  Region* region = g_region;
  if (region == nullptr || g_frozen.load(std::memory_order_relaxed)) return;
  uint32_t pending = mirror::kExecPending;
  region->header.state.compare_exchange_strong(pending, mirror::kRunning, std::memory_order_acq_rel);
}

void mirror_baseline(int fd) {
  Region* region = g_region;
  if (region == nullptr || fd < 0 || static_cast<uint32_t>(fd) >= mirror::kDescriptors) return;
  if (g_frozen.load(std::memory_order_relaxed)) return;
  // Only a slot still open: a close in another thread since the listing wins.
  std::atomic<uint32_t>* word = slot_of(region, static_cast<uint32_t>(fd), false);
  if (word == nullptr) return;
  uint32_t slot = word->load(std::memory_order_relaxed);
  while (slot != mirror::kClosed &&
         !word->compare_exchange_weak(slot, slot | mirror::kBaseline,
                                                        std::memory_order_release,
                                                        std::memory_order_relaxed)) {
  }
}

void mirror_closing_range(unsigned first, unsigned last) {
  Region* region = g_region;
  if (region == nullptr || g_frozen.load(std::memory_order_relaxed)) return;
  const uint32_t high = region->header.high_fd.load(std::memory_order_relaxed);
  for (uint32_t fd = first; fd <= last && fd < high; ++fd) {
    if (std::atomic<uint32_t>* slot = slot_of(region, fd, false))
      release_entry(region, slot->exchange(mirror::kClosed, std::memory_order_acq_rel));
  }
}

namespace {

// The program part of a dump directory's name, from the first word of the
// command line in the header, where the tool reads it too.
void program_of(const Region* region, char* out) {
  const size_t room = sizeof(region->header.command);
  const size_t length = region->header.command_length < room ? region->header.command_length : room;
  size_t word = 0;
  while (word < length && region->header.command[word] != '\0') ++word;
  dump_names::program_part(region->header.command, word, out);
}

}  // namespace

const char* dump_directory() {
  Region* region = g_region;
  const char* base = g_settings.have_dir ? g_settings.dir : nullptr;
  if (region == nullptr || base == nullptr) return base;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t at = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  region->header.dumped_high.store(static_cast<uint32_t>(at >> 32), std::memory_order_relaxed);
  region->header.dumped_low.store(static_cast<uint32_t>(at), std::memory_order_relaxed);
  g_last_dump_own = false;
  region->header.dump_uid.store(effective_uid(), std::memory_order_relaxed);
  region->header.dump_uid_set.store(1, std::memory_order_release);
  // Only a directory this process made itself is written into: a name that
  // is there already (a link planted by another uid, a directory of theirs) is
  // passed over for the next number, which the tool follows through the count.
  // Made relative to the base reached without a planted link (record_dir.h).
  // A process at its descriptor limit has the reserve's one number for its
  // dump, and the walk needs two: the directory is then made by its path.
  int base_fd = open_record_dir(base, false, false);
  // The tool's directory gone: the run is over, and nothing is left behind.
  if (base_fd == -ENOENT && g_settings.dir_is_wrappers) return nullptr;
  if (base_fd == -EMFILE) base_fd = AT_FDCWD;
  if (base_fd < 0 && base_fd != AT_FDCWD) return base;
  char program[dump_names::kProgramPart + 1];
  program_of(region, program);
  for (int tries = 0; tries < 16; ++tries) {
    const uint32_t n = region->header.dumps.fetch_add(1, std::memory_order_relaxed);
    char name[sizeof(g_name) + 16 + sizeof(program)];
    async_safe_format_buffer(name, sizeof(name), "%s.%u.%s", g_name, n, program);
    async_safe_format_buffer(g_dump_dir, sizeof(g_dump_dir), "%s/%s", base, name);
    if (raw(SYS_mkdirat, base_fd, reinterpret_cast<long>(base_fd == AT_FDCWD ? g_dump_dir : name), 0755) == 0) {
      g_last_dump_own = true;
      break;
    }
    if (errno == ENOENT && g_settings.dir_is_wrappers) {
      if (base_fd != AT_FDCWD) raw(SYS_close, base_fd);
      return nullptr;
    }
    if (errno != EEXIST) break;
  }
  if (base_fd != AT_FDCWD) raw(SYS_close, base_fd);
  return g_last_dump_own ? g_dump_dir : base;
}

bool dump_directory_made(const char* dir) { return g_last_dump_own && dir == g_dump_dir; }

void mirror_exit_dumped(bool written) {
  Region* region = g_region;
  if (region == nullptr) return;
  if (!written) {
    region->header.record_failed.store(1, std::memory_order_release);
    return;
  }
  region->header.state.store(mirror::kExitDump, std::memory_order_release);
  if (!g_last_dump_own) return;
  // A shell or make starts thousands of processes: each ended one keeps its
  // header page (its name, command and state) and nothing else.
  // One call up to the furthest page made real: the holes between cost
  // next to nothing, where each call was another pass through the file system.
  g_frozen.store(true, std::memory_order_seq_cst);
  size_t end = g_real.load(std::memory_order_acquire);
  const size_t slots_end = g_slots_end.load(std::memory_order_acquire);
  if (slots_end > end) end = slots_end;
  const size_t names_end = g_names_end.load(std::memory_order_acquire);
  if (names_end > end) end = names_end;
  if (g_misuse_pages.load(std::memory_order_acquire) == kPageReal) end = sizeof(Region);
  madvise(region->keys, end - sizeof(mirror::Header), MADV_REMOVE);
}

const char* mirror_shortfall() {
  if (g_mirror_dir[0] == '\0') return nullptr;  // none was asked for
  const char* const why = g_shortfall.load(std::memory_order_relaxed);
  if (g_region == nullptr) return why != nullptr ? why : "it could not be made";
  return g_region->header.lost_stacks.load(std::memory_order_relaxed) != 0 ? why : nullptr;
}

bool mirror_region_made() { return g_region != nullptr; }

void mirror_leave_to_parent() { g_region = nullptr; }

void mirror_log_filed() {
  if (Region* region = g_region) region->header.log_filed.fetch_add(1, std::memory_order_relaxed);
}

void mirror_log_dropped() {
  if (Region* region = g_region) region->header.log_dropped.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace probe
