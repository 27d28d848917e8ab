// The account of every open descriptor; see account.h.
//
// Everything here that a dump reaches is async-signal-safe: fixed memory, raw
// system calls, slot locks by try-lock only, text through the async-safe layer.
// Only start() (at load, in the constructor) and note_made before start-up may
// ask the loader about addresses.
#include "account.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include <async_safe/log.h>
#include <stacktally/stacktally.h>

#include "fd_account.h"
#include "exec_record.h"
#include "fd_table.h"
#include "fill_buffer.h"
#include "frame_objects.h"
#include "group_fds.h"
#include "misuse.h"
#include "record_dir.h"
#include "raw_syscall.h"
#include "runtime.h"
#include "shared_table.h"
#include "slot_words.h"
#include "stack_groups.h"

namespace probe::account {
namespace {

using fieldprobe::classify;
using fieldprobe::FdBits;
using fieldprobe::FdFacts;
using fieldprobe::FdOrigin;
using fieldprobe::FdTally;
using fieldprobe::kOriginCount;
using fieldprobe::kTrackedLimit;
using stacktally::FillBuffer;
using stacktally::StackGroup;
using stacktally::StackGroupTable;
using stacktally::StackView;

// The numbers the probe keeps facts for: the kernel's default ceiling on
// descriptors. A number above it is still counted, without facts.
constexpr size_t kFactBits = size_t{1} << 20;
// Call sites are kept for the numbers below this, so that a descriptor past
// the tracker's table can be counted with the group of a stack made at the same
// site.
constexpr size_t kSiteCount = probe::exec_record::kNumbers;
constexpr size_t kOwnListed = 16;
constexpr size_t kBlockSize = 4096;
constexpr uint32_t kMaxExecGroups = probe::exec_record::kMaxGroups;
// A group's place in the record file: the stack blocks first, then the
// account's own groups (from the parent, kept across exec).
// Objects named as the reason a walk found no stack (code without unwind
// tables); more share the last one's group.
constexpr uint32_t kCauses = 8;
constexpr size_t kCauseText = 256;
constexpr uint32_t kOrdinals = 2 * stacktally::kMaxGroups + kMaxExecGroups + kCauses;
// Then one list for each origin's descriptors outside those groups.
constexpr uint32_t kGroupKeys = kOrdinals + kOriginCount;
// A note's tag: 1 + its origin, and this bit when its value is a stack hash.
constexpr uint8_t kTagHash = 0x80;
constexpr uint32_t kNoValue = ~uint32_t{0};

FdBits<kFactBits> g_inherited;
FdBits<kFactBits> g_from_parent;
FdBits<kFactBits> g_exec_kept;
FdBits<kFactBits> g_own;
FdBits<kFactBits> g_baseline;
// Whether either set has ever held a number: most processes never exec-keep or
// mark a baseline, and a look into a set whose pages were never written is a
// page fault of its own in a forked child.
std::atomic<bool> g_any_exec_kept{false};
std::atomic<bool> g_any_baseline{false};
std::atomic<uintptr_t> g_site[kSiteCount];
std::atomic<int> g_high{-1};
std::atomic<bool> g_started{false};

// Whose each of the probe's and the tracker's own descriptors is: an index
// into a short list of names, by number. The tracker's set-up holds hundreds of
// placeholders at once, so a list of numbers would not do.
constexpr size_t kOwnNameCount = 8;
const char* g_own_name_list[kOwnNameCount] = {"the tracker's", "the probe's reserve"};
constexpr uint8_t kReserveName = 1;
std::atomic<size_t> g_own_name_used{2};
std::atomic<uint8_t> g_own_name_of[kSiteCount];

// Only called before start-up, while the loader runs the initialisers one at a
// time.
uint8_t own_name_index(const char* name) {
  const size_t used = g_own_name_used.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i)
    if (strcmp(g_own_name_list[i], name) == 0) return static_cast<uint8_t>(i);
  if (used == kOwnNameCount) return 0;
  g_own_name_list[used] = name;
  g_own_name_used.store(used + 1, std::memory_order_release);
  return static_cast<uint8_t>(used);
}

void name_own(int fd, uint8_t index) {
  if (static_cast<size_t>(fd) < kSiteCount) g_own_name_of[fd].store(index, std::memory_order_relaxed);
}

const char* own_name(int fd) {
  const size_t index =
      static_cast<size_t>(fd) < kSiteCount ? g_own_name_of[fd].load(std::memory_order_relaxed) : 0;
  return index < g_own_name_used.load(std::memory_order_acquire) ? g_own_name_list[index]
                                                                   : g_own_name_list[0];
}

// What the image before the exec wrote (exec_record.h).
using ExecRecord = probe::exec_record::Record;
constinit ExecRecord g_exec{};
// What the exec record itself holds of g_exec: a dump appends the groups that
// children sharing the table handed over after these, anew each time.
size_t g_exec_used = 0;
uint32_t g_exec_own_groups = 0;

// The hand-overs of the children that share this process's table (see
// shared_table.cpp), read by each dump: per number, the newest stamp seen,
// which hand-over it came from (its mark), and the group it got there + 1.
struct TableMemory {
  uint64_t best[probe::shared_table::kStamped];
  uint8_t winner[probe::shared_table::kStamped];
  uint8_t group_of[kSiteCount];
  uint32_t high;  // above every number set in the arrays
  int pid_of[kMaxExecGroups];  // the child whose hand-over gave the group
  char name[96];
};
constinit TableMemory g_table{};

// Per number below kSiteCount, the object (its index + 1 in g_causes) whose
// code made it without unwind tables, so that no stack could be walked; 0 for
// none. Untouched in a process where no walk ever came back so.
std::atomic<uint8_t> g_cause_of[kSiteCount];
std::atomic<bool> g_any_cause{false};
char g_causes[kCauses][kCauseText];
uintptr_t g_cause_base[kCauses];  // where the object is loaded: a site's offset in it
std::atomic<uint32_t> g_cause_count{0};

// The dumps' working memory; the caller keeps dumps apart. Exec gets its own,
// since an exec in one thread can meet a dump in another.
// A site's stack by hash, not by row: a row can go to a stack that overtakes
// it later in the walk.
struct SiteRow {
  uintptr_t site;
  uint32_t hash;
  bool used;
};
constexpr size_t kSiteRows = 512;
struct SitePending {
  uintptr_t site;
  uint32_t count;
};
constexpr size_t kPendingSites = 256;
constexpr size_t kDumpObjects = 256;

// The objects of the frames of each row of a group table, copied when the row
// takes a stack (a row can go to another stack later in the walk). The marks
// first: with them, the first rows' paths share a page.
struct RowObjects {
  uint32_t hash[stacktally::kMaxGroups];
  bool set[stacktally::kMaxGroups];
  const char* paths[stacktally::kMaxGroups][stacktally::kMaxFrames];

  void reset() noexcept { memset(set, 0, sizeof(set)); }
  void keep(const StackGroupTable& table, uint32_t h, const probe::StackObjects& objects) noexcept {
    const int row = table.row_of(h);
    if (row < 0 || (set[row] && hash[row] == h)) return;
    memcpy(paths[row], objects.paths, objects.size * sizeof(objects.paths[0]));
    hash[row] = h;
    set[row] = true;
  }
};

// Laid out for the dump of a small process, most of all a forked child's at
// its exit: every page that dump writes is a page fault and a copy, and one it
// reads before it writes it (a page its parent never touched) is two. So what
// every dump writes comes first and together, each large array is cleared only
// as far as the last dump used it, and what only some processes use (the
// groups held from before a fork, numbers past the tracker's table) is not
// touched at all where the last dump did not use it. Each "used" count is
// raised before the entry it covers is written, so that a dump cut off
// anywhere still leaves it covering every entry written.
struct DumpMemory {
  StackView view;
  probe::StackObjects view_objects;
  char line[512];  // room for 64 frames of "== objects"
  // Above every number a listing has set in open_now (raised before the bit is
  // set, so a listing cut off anywhere is still covered): all of it is clear
  // at load, and clearing up to this clears every bit.
  int open_limit;
  // The parent table (and its objects) took a stack since it was last emptied.
  bool parent_used;
  uint32_t pending_used;    // entries of pending taken
  uint32_t site_rows_used;  // entries of site_row_at written
  uint16_t site_row_at[kSiteRows];  // which site_rows entries those are
  int16_t pending_row[kPendingSites];
  int16_t exec_ordinal[kMaxExecGroups];
  uint32_t exec_counts[kMaxExecGroups];
  // The call sites in objects without unwind tables, each a group of its own
  // with the caller's frame alone: the cheapest walk there is.
  struct CauseSite {
    uintptr_t site;
    uint32_t cause;
    uint32_t count;
    int16_t ordinal;
  };
  static constexpr uint32_t kCauseSites = 32;
  CauseSite cause_sites[kCauseSites];
  uint32_t cause_sites_used;
  char block[kBlockSize];
  FdLineMemory lines;
  // The listing is read during the walk only, the output written after it.
  union {
    char listing[4096];
    char out[16384];
  };
  probe::ObjectTable<kDumpObjects> objects;
  RowObjects recorded_objects;
  StackGroupTable recorded;
  FdBits<kFactBits> open_now;
  // Each open number's group, for the lines that list them.
  FdLists<kFactBits, kGroupKeys> fd_lists;
  SiteRow site_rows[kSiteRows];
  SitePending pending[kPendingSites];
  StackGroupTable parent;
  RowObjects parent_objects;
};
constinit DumpMemory g_dump{};

struct ExecMemory {
  char listing[4096];
  char block[kBlockSize];
  StackView view;
  probe::StackObjects view_objects;
  StackGroupTable groups;
  RowObjects objects;
  probe::ObjectTable<stacktally::kMaxFrames> group_objects;
  int kept_fds[kSiteCount];
  uint32_t kept_hash[kSiteCount];
  // For a descriptor an earlier image made and this one kept in turn: its
  // group of this image's exec record + 1, else 0.
  uint8_t kept_earlier[kSiteCount];
};
constinit ExecMemory g_exec_memory{};
std::atomic_flag g_exec_busy = ATOMIC_FLAG_INIT;

// ---- small helpers ---------------------------------------------------------------

int fallback_limit() {
  const int high = g_high.load(std::memory_order_relaxed);
  return high >= 1024 ? high + 1 : 1024;
}

// The tracker's slot of fd, or null; never the lookup that maps the overflow
// block, which would allocate.
using Table = decltype(stack_traces);
constexpr uint32_t kPrimary = sizeof(Table::entries) / sizeof(Table::entries[0]);
static_assert(kTrackedLimit == static_cast<int>(Table::kCreateBound),
              "the account's tracked range is the range a dump walks");

BtEntry* slot_of(int fd) {
  if (fd < 0) return nullptr;
  const auto index = static_cast<uint32_t>(fd);
  if (index < kPrimary) return stack_traces.at(index);
  if (index < kPrimary + Table::kOverflowCount &&
      stack_traces.overflow.load(std::memory_order_acquire) != nullptr)
    return stack_traces.at(index);
  return nullptr;
}

// Copies fd's stack into view (and the objects of its frames into objects,
// when given) under the slot's lock; false without one.
bool read_stack(int fd, StackView& view, probe::StackObjects* objects = nullptr) {
  view.clear();
  BtEntry* entry = slot_of(fd);
  // A descriptor the process holds without a record (a standard one, one
  // from its parent) has an empty slot: a try-lock would write its page.
  if (entry == nullptr || !stacktally::slot_may_hold_frames(*entry) || !entry->mutex.try_lock()) return false;
  std::lock_guard<std::mutex> hold(entry->mutex, std::adopt_lock);
  if (entry->frames.size() < stacktally::kMinGroupFrames) return false;
  view.fill(entry->frames);
  if (objects != nullptr) objects->fill(entry->frames);
  return true;
}

bool is_open(int fd) { return !fieldprobe::raw_failed(fieldprobe::raw_syscall(SYS_fcntl, fd, F_GETFD)); }

// The record of an exec, written by one exec at a time: how far it is, and the
// file-size limit it stops short of.
unsigned long long g_exec_at = 0;
unsigned long long g_exec_limit = ~0ull;

void write_all(int fd, const char* data, size_t length) {
  fieldprobe::raw_write_within(fd, data, length, &g_exec_at, g_exec_limit);
}

// The directory may be writable by other uids (the tool's, as root): what is
// at the name is opened without following a link, without truncating, and
// without waiting on a FIFO, and is written only when it is a regular file of
// this uid with no other name (a hard link to someone's file would otherwise
// be emptied); every level above it is reached without following a planted
// link (record_dir.h). The directory is made only when it is missing and not
// the tool's: a dump's own directory is new already.
int open_for_writing(const char* dir, const char* suffix) {
  char name[96];
  const int length =
      async_safe_format_buffer(name, sizeof(name), "track_u%d_p%d%s",
                               static_cast<int>(fieldprobe::raw_syscall(SYS_getuid)),
                               static_cast<int>(fieldprobe::raw_syscall(SYS_getpid)), suffix);
  if (length < 0 || static_cast<size_t>(length) >= sizeof(name)) return -1;
  const int fd = open_record_file(dir, name, !g_settings.dir_is_wrappers, dump_directory_made(dir));
  return fd < 0 ? -1 : fd;
}

void fill_frames(FillBuffer& fill, const StackGroup& row) {
  for (size_t j = 0; j < row.frame_count; ++j)
    fill.append("  %zu: %s+%llu\n", j, row.names[j], static_cast<unsigned long long>(row.offsets[j]));
}

const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// ---- the record of an exec, read back by the next image --------------------------

// The path of frame j of the exec record's group g, or null.
const char* exec_object(uint32_t g, size_t j) {
  const uint8_t k = g_exec.object_of[g][j];
  if (k == 0) return nullptr;
  const uint8_t path = g_exec.path_of[g][k - 1];
  return path != 0 ? g_exec.paths[path - 1] : nullptr;
}

bool table_won(int fd, uint8_t mark);
void table_stamp(int fd, uint64_t at, uint8_t mark);

void read_exec_record(const char* dir) {
  char name[96];
  const int length = async_safe_format_buffer(name, sizeof(name), "track_u%d_p%d.exec",
                                              static_cast<int>(fieldprobe::raw_syscall(SYS_getuid)),
                                              static_cast<int>(fieldprobe::raw_syscall(SYS_getpid)));
  if (length < 0 || static_cast<size_t>(length) >= sizeof(name)) return;
  long fd = open_in_record_dir(dir, name, O_RDONLY, 0, false);
  // A child of posix_spawn or system() (which its parent saw start, but not
  // exec) takes its parent's record by renaming it, so that no other child
  // takes it too. An image that an exec of this pid started is no such child.
  if (fieldprobe::raw_failed(fd) && !mirror_took_over()) {
    char spawned[96];
    const int n = async_safe_format_buffer(spawned, sizeof(spawned), "track_u%d_p%d.spawn",
                                           static_cast<int>(fieldprobe::raw_syscall(SYS_getuid)),
                                           static_cast<int>(fieldprobe::raw_syscall(SYS_getppid)));
    const int dir_fd = n > 0 && static_cast<size_t>(n) < sizeof(spawned) ? open_record_dir(dir, false, false) : -1;
    if (dir_fd >= 0) {
      if (!fieldprobe::raw_failed(fieldprobe::raw_syscall(SYS_renameat, dir_fd, reinterpret_cast<long>(spawned),
                                                          dir_fd, reinterpret_cast<long>(name))))
        fd = fieldprobe::raw_syscall(SYS_openat, dir_fd, reinterpret_cast<long>(name),
                                     O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      fieldprobe::raw_syscall(SYS_close, dir_fd);
    }
  }
  if (fieldprobe::raw_failed(fd)) return;
  // Only a record this uid wrote: in a directory other uids write into, a
  // planted one would give the new image stacks that no one recorded.
  if (!own_plain_file(fd)) {
    fieldprobe::raw_syscall(SYS_close, fd);
    return;
  }
  size_t used = 0;
  for (;;) {
    const long n = fieldprobe::raw_syscall(SYS_read, fd, reinterpret_cast<long>(g_exec.text + used),
                                           static_cast<long>(sizeof(g_exec.text) - 1 - used));
    if (n == -EINTR) continue;
    if (fieldprobe::raw_failed(n) || n == 0) break;
    used += static_cast<size_t>(n);
    if (used == sizeof(g_exec.text) - 1) break;
  }
  fieldprobe::raw_syscall(SYS_close, fd);
  // Read once: a later process with the same number must not take it for its own.
  if (const int dir_fd = open_record_dir(dir, false, false); dir_fd >= 0) {
    fieldprobe::raw_syscall(SYS_unlinkat, dir_fd, reinterpret_cast<long>(name), 0);
    fieldprobe::raw_syscall(SYS_close, dir_fd);
  }
  g_exec.text[used] = '\0';

  // "exec into PROGRAM", then per group "group", its frame lines, "fds N N...".
  probe::exec_record::parse(g_exec, g_exec.text, g_exec.text + used, g_exec.group_of, 0, nullptr);
  g_exec_used = used;
  g_exec_own_groups = g_exec.groups;
}

// A hand-over's stamp of fd wins over the newest one seen so far, and over
// this process's own last make or close of fd.
void table_stamp(int fd, uint64_t at, uint8_t mark) {
  if (static_cast<unsigned>(fd) >= probe::shared_table::kStamped) return;
  if (at <= g_table.best[fd] || at <= probe::shared_table::stamp_of(fd)) return;
  if (static_cast<uint32_t>(fd) + 1 > g_table.high) g_table.high = static_cast<uint32_t>(fd) + 1;
  g_table.best[fd] = at;
  g_table.winner[fd] = mark;
  g_table.group_of[fd] = 0;
}

bool table_won(int fd, uint8_t mark) {
  return static_cast<unsigned>(fd) < probe::shared_table::kStamped && g_table.winner[fd] == mark;
}

// Before a dump: the groups that the children sharing this table handed over,
// after the exec record's own. A hand-over is read each time (a signal dump
// and the exit dump both count it) and left where it is.
void read_table_hand_overs(const char* dir) {
  memset(g_table.best, 0, g_table.high * sizeof(g_table.best[0]));
  memset(g_table.winner, 0, g_table.high);
  memset(g_table.group_of, 0, g_table.high);
  g_table.high = 0;
  g_exec.groups = g_exec_own_groups;
  const int* pids = nullptr;
  const size_t count = probe::shared_table::sharers(&pids);
  if (dir == nullptr || count == 0) return;
  size_t used = g_exec_used;
  for (size_t i = 0; i < count && i < 255; ++i) {
    if (pids[i] <= 0) continue;
    const int n = async_safe_format_buffer(g_table.name, sizeof(g_table.name), "track_u%d_p%d.table",
                                           static_cast<int>(fieldprobe::raw_syscall(SYS_getuid)), pids[i]);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(g_table.name)) continue;
    const long fd = open_in_record_dir(dir, g_table.name, O_RDONLY, 0, false);
    if (fd < 0) continue;
    const size_t from = used;
    if (own_plain_file(fd)) {
      for (;;) {
        const long got = fieldprobe::raw_syscall(SYS_read, fd, reinterpret_cast<long>(g_exec.text + used),
                                                 static_cast<long>(sizeof(g_exec.text) - 1 - used));
        if (got == -EINTR) continue;
        if (fieldprobe::raw_failed(got) || got == 0) break;
        used += static_cast<size_t>(got);
        if (used == sizeof(g_exec.text) - 1) break;
      }
    }
    fieldprobe::raw_syscall(SYS_close, fd);
    const uint32_t first = g_exec.groups;
    static constexpr probe::exec_record::Stamps kStamps{table_stamp, table_won};
    probe::exec_record::parse(g_exec, g_exec.text + from, g_exec.text + used, g_table.group_of,
                              static_cast<uint8_t>(i + 1), &kStamps);
    for (uint32_t g = first; g < g_exec.groups; ++g) g_table.pid_of[g] = pids[i];
  }
}

// The group a hand-over gave an open number, + 1; 0 for none.
uint8_t table_group(int fd) {
  return static_cast<uint32_t>(fd) < g_table.high ? g_table.group_of[fd] : 0;
}

}  // namespace

// ---- notes -------------------------------------------------------------------------

unsigned char owner_named(const char* name) { return own_name_index(name); }

bool note_made(int fd, const void* site, bool by_probe, unsigned char owner) {
  if (fd < 0) return false;
  int high = g_high.load(std::memory_order_relaxed);
  while (fd > high && !g_high.compare_exchange_weak(high, fd, std::memory_order_relaxed)) {
  }
  g_inherited.clear(fd);
  g_from_parent.clear(fd);
  if (g_any_exec_kept.load(std::memory_order_acquire)) g_exec_kept.clear(fd);
  if (g_any_baseline.load(std::memory_order_acquire)) g_baseline.clear(fd);
  if (g_any_cause.load(std::memory_order_acquire) && static_cast<size_t>(fd) < kSiteCount)
    g_cause_of[fd].store(0, std::memory_order_relaxed);
  if (static_cast<size_t>(fd) < kSiteCount)
    g_site[fd].store(reinterpret_cast<uintptr_t>(site), std::memory_order_relaxed);
  bool own = by_probe;
  uint8_t name = owner;
  if (!own && !g_started.load(std::memory_order_acquire) && site != nullptr) {
    // Before start-up only the loaded libraries' initialisers run; the
    // tracker's and the unwinder's are the probe's own.
    Dl_info info{};
    if (dladdr(site, &info) != 0 && info.dli_fname != nullptr) {
      const char* file = base_name(info.dli_fname);
      if (strncmp(file, "libstacktally.so", 16) == 0 || strncmp(file, "libunwind", 9) == 0) {
        own = true;
        name = own_name_index(file);
      }
    }
  }
  if (own) {
    g_own.set(fd);
    name_own(fd, name);
    mirror_noted(fd, true, name);
  } else {
    g_own.clear(fd);
  }
  return own;
}

void note_no_unwind_tables(int fd, const char* object, uintptr_t base) {
  if (fd < 0 || static_cast<size_t>(fd) >= kSiteCount) return;
  uint32_t k = 0;
  const uint32_t known = g_cause_count.load(std::memory_order_acquire);
  while (k < known && strncmp(g_causes[k], object, kCauseText) != 0) ++k;
  if (k == known) {
    // Claimed in turn; the last one stands for every object past it.
    k = g_cause_count.fetch_add(1, std::memory_order_acq_rel);
    if (k >= kCauses) {
      g_cause_count.store(kCauses, std::memory_order_release);
      k = kCauses - 1;
    } else {
      const size_t n = strnlen(object, kCauseText - 1);
      memcpy(g_causes[k], object, n);
      g_causes[k][n] = '\0';
      g_cause_base[k] = base;
    }
  }
  g_any_cause.store(true, std::memory_order_release);
  g_cause_of[fd].store(static_cast<uint8_t>(k + 1), std::memory_order_relaxed);
}

void note_reserve(int fd) {
  if (fd < 0) return;
  g_inherited.clear(fd);
  g_from_parent.clear(fd);
  g_own.set(fd);
  name_own(fd, kReserveName);
  mirror_noted(fd, true, kReserveName);
}

void note_closed(int fd) {
  if (fd < 0) return;
  if (g_any_cause.load(std::memory_order_acquire) && static_cast<size_t>(fd) < kSiteCount)
    g_cause_of[fd].store(0, std::memory_order_relaxed);
  g_inherited.clear(fd);
  g_from_parent.clear(fd);
  if (g_any_exec_kept.load(std::memory_order_acquire)) g_exec_kept.clear(fd);
  g_own.clear(fd);
  if (g_any_baseline.load(std::memory_order_acquire)) g_baseline.clear(fd);
}

void note_closed_range(unsigned first, unsigned last) {
  const int high = g_high.load(std::memory_order_relaxed);
  if (high < 0 || first > static_cast<unsigned>(high)) return;
  if (last > static_cast<unsigned>(high)) last = static_cast<unsigned>(high);
  for (unsigned fd = first; fd <= last; ++fd) note_closed(static_cast<int>(fd));
}

void start(const char* dir) {
  if (dir != nullptr) read_exec_record(dir);
  char listing[4096];
  fieldprobe::for_each_open_fd(listing, sizeof(listing), fallback_limit(), [](int fd) {
    int high = g_high.load(std::memory_order_relaxed);
    if (fd > high) g_high.store(fd, std::memory_order_relaxed);
    if (g_own.test(fd)) {
      mirror_noted(fd, true,
                   static_cast<size_t>(fd) < kSiteCount ? g_own_name_of[fd].load(std::memory_order_relaxed) : 0);
      return;
    }
    g_inherited.set(fd);
    misuse::inherited(fd);
    const uint8_t group = static_cast<size_t>(fd) < kSiteCount ? g_exec.group_of[fd] : 0;
    if (group != 0) {
      g_any_exec_kept.store(true, std::memory_order_release);
      g_exec_kept.set(fd);
    }
    mirror_inherited(fd, g_exec.program, group != 0 ? g_exec.frames[group - 1] : nullptr,
                     group != 0 ? g_exec.text_length[group - 1] : 0);
  });
  mirror_owners(g_own_name_list, g_own_name_used.load(std::memory_order_acquire));
  g_started.store(true, std::memory_order_release);
}

void forked() {
  char listing[4096];
  fieldprobe::for_each_open_fd(listing, sizeof(listing), fallback_limit(), [](int fd) {
    if (!g_own.test(fd)) g_from_parent.set(fd);
  });
}

void mark_baseline() {
  char listing[4096];
  fieldprobe::for_each_open_fd(listing, sizeof(listing), fallback_limit(), [](int fd) {
    if (g_own.test(fd)) return;
    g_any_baseline.store(true, std::memory_order_release);
    g_baseline.set(fd);
    mirror_baseline(fd);
  });
}

// ---- exec --------------------------------------------------------------------------

namespace {

// The objects of one group of the exec record, numbered for the group alone.
void write_exec_objects(int out, ExecMemory& m, uint32_t row) {
  if (!m.objects.set[row] || m.objects.hash[row] != m.groups.rows[row].hash) return;
  m.group_objects.reset();
  FillBuffer list(m.block, kBlockSize);
  probe::append_objects_line(list, 0, m.objects.paths[row], m.groups.rows[row].frame_count, m.group_objects);
  if (list.text_length() < kBlockSize) write_all(out, m.block, list.text_length());
  for (uint32_t k = 0; k < m.group_objects.count; ++k) {
    FillBuffer line(m.block, kBlockSize);
    line.append("== object %u %s\n", k, m.group_objects.paths[k]);
    if (line.text_length() < kBlockSize) write_all(out, m.block, line.text_length());
  }
}

}  // namespace

namespace {
void write_exec_record(const char* program, const char* dir, const char* suffix, bool (*remade)(int),
                       bool (*only)(int) = nullptr);
}

void before_exec(const char* program, const char* dir, bool (*remade)(int)) {
  write_exec_record(program, dir, ".exec", remade);
}
void before_spawn(const char* program, const char* dir) { write_exec_record(program, dir, ".spawn", nullptr); }
void hand_over_table(const char* dir) {
  write_exec_record(nullptr, dir, ".table", nullptr, probe::shared_table::made_here);
}

namespace {

// only, where given, chooses the numbers in place of the exec's rule (open
// across it): a hand-over of a shared table lists what its child made, each
// with its stamp, and no program.
void write_exec_record(const char* program, const char* dir, const char* suffix, bool (*remade)(int),
                       bool (*only)(int)) {
  if (dir == nullptr || g_exec_busy.test_and_set(std::memory_order_acquire)) return;
  ExecMemory& m = g_exec_memory;
  m.groups.reset();
  m.objects.reset();
  size_t kept = 0;
  fieldprobe::for_each_open_fd(m.listing, sizeof(m.listing), fallback_limit(), [&](int fd) {
    if (fd <= 2 || g_own.test(fd) || kept == kSiteCount) return;
    if (remade != nullptr && remade(fd)) return;
    if (only != nullptr) {
      if (!only(fd)) return;
    } else {
      const long flags = fieldprobe::raw_syscall(SYS_fcntl, fd, F_GETFD);
      if (fieldprobe::raw_failed(flags) || (flags & FD_CLOEXEC) != 0) return;
    }
    const bool stack = read_stack(fd, m.view, &m.view_objects);
    if (!stack && only != nullptr) return;
    if (!stack) {
      // Kept from an image before this one: its stack goes on as that image
      // wrote it, so that any number of execs still name the code that made it.
      const uint8_t earlier = static_cast<size_t>(fd) < kSiteCount && g_any_exec_kept.load(std::memory_order_acquire) &&
                                      g_exec_kept.test(fd)
                                  ? g_exec.group_of[fd]
                                  : 0;
      if (earlier == 0) return;
      m.kept_fds[kept] = fd;
      m.kept_hash[kept] = 0;
      m.kept_earlier[kept] = earlier;
      ++kept;
      return;
    }
    const uint32_t h = m.view.hash();
    if (!m.groups.add(h, m.view)) return;
    m.objects.keep(m.groups, h, m.view_objects);
    m.kept_fds[kept] = fd;
    m.kept_hash[kept] = h;
    m.kept_earlier[kept] = 0;
    ++kept;
  });
  // A hand-over is read by the parent at any moment: it is written apart and
  // put in place whole.
  const bool apart = only != nullptr;
  const int out = kept == 0 ? -1 : open_for_writing(dir, apart ? ".table-new" : suffix);
  // A spawn or hand-over that keeps nothing leaves no record of an earlier one
  // to be read.
  if (kept == 0 && (strcmp(suffix, ".spawn") == 0 || strcmp(suffix, ".table") == 0)) {
    char name[96];
    const int n = async_safe_format_buffer(name, sizeof(name), "track_u%d_p%d%s",
                                           static_cast<int>(fieldprobe::raw_syscall(SYS_getuid)),
                                           static_cast<int>(fieldprobe::raw_syscall(SYS_getpid)), suffix);
    const int dir_fd = n > 0 && static_cast<size_t>(n) < sizeof(name) ? open_record_dir(dir, false, false) : -1;
    if (dir_fd >= 0) {
      fieldprobe::raw_syscall(SYS_unlinkat, dir_fd, reinterpret_cast<long>(name), 0);
      fieldprobe::raw_syscall(SYS_close, dir_fd);
    }
  }
  // The numbers of one group, kFdsPerLine to a line.
  auto write_numbers = [&](auto belongs) {
    size_t on_line = 0;
    FillBuffer numbers(m.block, kBlockSize);
    for (size_t i = 0; i < kept; ++i) {
      if (!belongs(i)) continue;
      if (on_line == 0) numbers.append("fds");
      numbers.append(" %d", m.kept_fds[i]);
      if (++on_line == kFdsPerLine) {
        numbers.append("\n");
        write_all(out, m.block, numbers.stored_length());
        numbers = FillBuffer(m.block, kBlockSize);
        on_line = 0;
      }
    }
    if (on_line != 0) {
      numbers.append("\n");
      write_all(out, m.block, numbers.stored_length());
    }
  };
  if (out >= 0) {
    g_exec_at = 0;
    g_exec_limit = fieldprobe::file_size_limit();
    if (only == nullptr) {
      FillBuffer head(m.block, kBlockSize);
      head.append("exec into %s\n", program != nullptr ? program : "?");
      write_all(out, m.block, head.stored_length());
    }
    for (size_t i = 0; i < kept && only != nullptr; ++i) {
      FillBuffer stamp(m.block, kBlockSize);
      stamp.append("stamp %d %llu\n", m.kept_fds[i],
                    static_cast<unsigned long long>(probe::shared_table::stamp_of(m.kept_fds[i])));
      write_all(out, m.block, stamp.stored_length());
    }
    for (uint32_t row = 0; row < m.groups.count; ++row) {
      FillBuffer fill(m.block, kBlockSize);
      fill.append("group\n");
      fill_frames(fill, m.groups.rows[row]);
      // A cut stack still names its descriptors: the numbers follow apart.
      write_all(out, m.block, fill.text_length() < kBlockSize ? fill.text_length() : kBlockSize - 1);
      if (fill.text_length() >= kBlockSize) write_all(out, "\n", 1);
      write_exec_objects(out, m, row);
      const uint32_t hash = m.groups.rows[row].hash;
      write_numbers([&](size_t i) { return m.kept_earlier[i] == 0 && m.kept_hash[i] == hash; });
    }
    for (uint32_t g = 0; g < g_exec.groups; ++g) {
      bool any = false;
      for (size_t i = 0; i < kept && !any; ++i) any = m.kept_earlier[i] == g + 1;
      if (!any) continue;
      write_all(out, "group\n", 6);
      write_all(out, g_exec.frames[g], g_exec.text_length[g]);
      write_numbers([&](size_t i) { return m.kept_earlier[i] == g + 1; });
    }
    fieldprobe::raw_syscall(SYS_close, out);
    if (apart) {
      char from[96], to[96];
      const long uid = fieldprobe::raw_syscall(SYS_getuid), pid = fieldprobe::raw_syscall(SYS_getpid);
      const int a = async_safe_format_buffer(from, sizeof(from), "track_u%d_p%d.table-new", static_cast<int>(uid),
                                             static_cast<int>(pid));
      const int b = async_safe_format_buffer(to, sizeof(to), "track_u%d_p%d%s", static_cast<int>(uid),
                                             static_cast<int>(pid), suffix);
      const int dir_fd = a > 0 && b > 0 && static_cast<size_t>(a) < sizeof(from) && static_cast<size_t>(b) < sizeof(to)
                             ? open_record_dir(dir, false, false)
                             : -1;
      if (dir_fd >= 0) {
        fieldprobe::raw_syscall(SYS_renameat, dir_fd, reinterpret_cast<long>(from), dir_fd,
                                reinterpret_cast<long>(to));
        fieldprobe::raw_syscall(SYS_close, dir_fd);
      }
    }
  }
  g_exec_busy.clear(std::memory_order_release);
}

}  // namespace

// ---- the account ----------------------------------------------------------------------

namespace {

// The rows of the groups held from before a fork: none unless the table was
// used, and then it is not even read.
uint32_t parent_rows(const DumpMemory& m) { return m.parent_used ? m.parent.count : 0; }

// The misuses as this dump saw them, counted once so that their groups and
// their objects lines agree when another thread adds one meanwhile.
size_t g_misuses_written = 0;

// Each misuse's stacks, as blocks: the call's always (its group line carries
// the misuse), the closer's and the maker's where known.
template <typename Fn>
void each_misuse_block(Fn fn) {
  for (size_t i = 0; i < g_misuses_written; ++i) {
    misuse::Record record;
    if (!misuse::record(i, record)) continue;
    fn(record, "misuse", record.at);
    if (record.closed_by.size != 0) fn(record, "misuse-closed-by", record.closed_by);
    if (record.made_by.size != 0) fn(record, "misuse-made-by", record.made_by);
    // A block without frames: what made it is older than this image.
    if (record.made_inherited) fn(record, "misuse-made-inherited", misuse::Stack{});
  }
}

void write_misuses(LineOut& lines, DumpMemory& m) {
  g_misuses_written = misuse::record_count();
  each_misuse_block([&](const misuse::Record& record, const char* part, const misuse::Stack& stack) {
    FillBuffer group(m.block, kBlockSize);
    if (strcmp(part, "misuse") == 0) {
      // Count 0: a misuse holds no descriptor, and the report keeps
      // groups of equal counts in the file's order, a misuse before its stacks.
      group.append("== group misuse 0 %s %d %s %u\n", misuse::kind_name(record.kind), record.fd,
                   record.call, record.count);
    } else {
      group.append("== group %s 0\n", part);
    }
    for (size_t j = 0; j < stack.size; ++j)
      group.append("  %zu: %s+%llu\n", j, stack.frames[j].function_name.c_str(),
                   static_cast<unsigned long long>(stack.frames[j].function_offset));
    lines.bytes(m.block, group.stored_length());
  });
  if (misuse::dropped() != 0) {
    FillBuffer line(m.line, sizeof(m.line));
    line.append("== misuses-dropped %u\n", misuse::dropped());
    lines.line(m.line, line.text_length());
  }
}

// The objects of every stack block written above: the recorded groups are
// blocks 0 on, the groups held from the parent follow them.
void write_objects(LineOut& lines, DumpMemory& m) {
  uint32_t block = 0;
  for (const auto* table : {&m.recorded, &m.parent}) {
    const RowObjects& objects = table == &m.recorded ? m.recorded_objects : m.parent_objects;
    const uint32_t rows = table == &m.recorded ? m.recorded.count : parent_rows(m);
    for (uint32_t i = 0; i < rows; ++i, ++block) {
      if (!objects.set[i] || objects.hash[i] != table->rows[i].hash) continue;
      FillBuffer line(m.line, sizeof(m.line));
      probe::append_objects_line(line, block, objects.paths[i], table->rows[i].frame_count, m.objects);
      if (line.text_length() < sizeof(m.line)) lines.line(m.line, line.text_length());
    }
  }
  // Then the groups kept across the exec, those that were written.
  for (uint32_t g = 0; g < g_exec.groups; ++g) {
    if (m.exec_counts[g] == 0) continue;
    const char* paths[stacktally::kMaxFrames];
    const size_t size = g_exec.frame_count[g] < stacktally::kMaxFrames ? g_exec.frame_count[g]
                                                                        : stacktally::kMaxFrames;
    for (size_t j = 0; j < size; ++j) paths[j] = exec_object(g, j);
    FillBuffer line(m.line, sizeof(m.line));
    probe::append_objects_line(line, block++, paths, size, m.objects);
    if (line.text_length() < sizeof(m.line)) lines.line(m.line, line.text_length());
  }
  for (uint32_t i = 0; i < m.cause_sites_used; ++i) {
    const DumpMemory::CauseSite& c = m.cause_sites[i];
    const char* paths[1] = {c.cause + 1 == kCauses && g_cause_count.load(std::memory_order_acquire) >= kCauses
                                ? nullptr
                                : g_causes[c.cause]};
    FillBuffer line(m.line, sizeof(m.line));
    probe::append_objects_line(line, block++, paths, 1, m.objects);
    if (line.text_length() < sizeof(m.line)) lines.line(m.line, line.text_length());
  }
  each_misuse_block([&](const misuse::Record&, const char*, const misuse::Stack& stack) {
    probe::StackObjects objects;
    objects.size = stack.size;
    for (size_t j = 0; j < stack.size; ++j) objects.paths[j] = probe::object_of(stack.frames[j]);
    FillBuffer line(m.line, sizeof(m.line));
    probe::append_objects_line(line, block++, objects.paths, objects.size, m.objects);
    if (line.text_length() < sizeof(m.line)) lines.line(m.line, line.text_length());
  });
  for (uint32_t k = 0; k < m.objects.count; ++k) {
    FillBuffer line(m.block, kBlockSize);
    line.append("== object %u %s\n", k, m.objects.paths[k]);
    if (line.text_length() < kBlockSize) lines.line(m.block, line.text_length());
  }
}

// After the account's groups: each group's numbers and what the first of them
// are, tied to a group by its place among the file's groups, or to an origin
// for the descriptors of that origin outside them.
void write_fd_lines(LineOut& lines) {
  DumpMemory& m = g_dump;
  const uint32_t recorded = m.recorded.count;
  m.fd_lists.thread(m.open_limit, [&](uint8_t tag, uint32_t value) -> uint32_t {
    const auto origin = static_cast<FdOrigin>((tag & ~kTagHash) - 1);
    const uint32_t outside = kOrdinals + static_cast<uint32_t>(origin);
    int at = -1;
    switch (origin) {
      case FdOrigin::kRecorded:
        at = (tag & kTagHash) != 0 ? m.recorded.row_of(value) : -1;
        break;
      case FdOrigin::kBeyondRange:
        at = value < m.pending_used ? m.pending_row[value] : -1;
        break;
      case FdOrigin::kFromParent:
        at = (tag & kTagHash) != 0 ? m.parent.row_of(value) : -1;
        if (at >= 0) at += static_cast<int>(recorded);
        break;
      case FdOrigin::kKeptAcrossExec:
        at = value < g_exec.groups ? m.exec_ordinal[value] : -1;
        break;
      case FdOrigin::kUnseen:
        at = value < m.cause_sites_used ? m.cause_sites[value].ordinal : -1;
        break;
      default:
        break;
    }
    return at >= 0 ? static_cast<uint32_t>(at) : outside;
  });
  for (uint32_t key = 0; key < kGroupKeys; ++key) {
    if (m.fd_lists.count(key) == 0) continue;
    char name[24];
    if (key < kOrdinals) {
      async_safe_format_buffer(name, sizeof(name), "%u", key);
    } else {
      async_safe_format_buffer(name, sizeof(name), "%s",
                               fieldprobe::origin_name(static_cast<FdOrigin>(key - kOrdinals)));
    }
    write_group_fds(lines, m.lines, name, m.fd_lists, key);
  }
}

}  // namespace

bool write_account(const char* dir) {
  DumpMemory& m = g_dump;
  m.recorded.reset();
  m.recorded_objects.reset();
  if (m.parent_used) {
    m.parent.reset();
    m.parent_objects.reset();
    m.parent_used = false;
  }
  m.objects.reset();
  const uint32_t site_rows_used = m.site_rows_used < kSiteRows ? m.site_rows_used : kSiteRows;
  for (uint32_t k = 0; k < site_rows_used; ++k) m.site_rows[m.site_row_at[k] % kSiteRows] = SiteRow{};
  m.site_rows_used = 0;
  const uint32_t pending_used = m.pending_used < kPendingSites ? m.pending_used : kPendingSites;
  memset(m.pending, 0, pending_used * sizeof(m.pending[0]));
  m.pending_used = 0;
  if (probe::shared_table::active()) read_table_hand_overs(g_settings.have_dir ? g_settings.dir : nullptr);
  memset(m.exec_counts, 0, g_exec.groups * sizeof(m.exec_counts[0]));
  m.cause_sites_used = 0;
  // Only the words a listing can have set: a whole clear would cost a dump as
  // much as the listing of a small process, and in a forked child a page fault
  // for each of its 32 pages. The descriptor lists' notes likewise.
  m.open_now.clear_below(m.open_limit);
  m.fd_lists.reset(m.open_limit);
  m.open_limit = 0;

  FdTally tally;
  uint32_t own_open = 0, beyond = 0, unplaced_sites = 0;
  int own_fds[kOwnListed];
  size_t own_listed = 0;

  const fieldprobe::FdScan scan =
      fieldprobe::for_each_open_fd(m.listing, sizeof(m.listing), fallback_limit(), [&](int fd) {
        if (fd >= m.open_limit) m.open_limit = fd + 1;
        m.open_now.set(fd);
        FdFacts facts;
        facts.own = g_own.test(fd);
        facts.inherited = g_inherited.test(fd);
        facts.exec_kept = facts.inherited && g_exec_kept.test(fd);
        facts.from_parent = g_from_parent.test(fd);
        facts.has_stack = read_stack(fd, m.view, &m.view_objects);
        facts.in_signal = made_in_signal_handler(fd);
        facts.baseline = g_any_baseline.load(std::memory_order_acquire) && g_baseline.test(fd);
        // Made, last, by a child that shares this table: counted with its stack.
        if (const uint8_t shared = facts.own ? 0 : table_group(fd); shared != 0) {
          m.fd_lists.note(fd, static_cast<uint8_t>(1 + static_cast<unsigned>(FdOrigin::kKeptAcrossExec)),
                          shared - 1u);
          ++m.exec_counts[shared - 1];
          tally.add(FdOrigin::kRecorded);
          return;
        }
        const FdOrigin origin = classify(fd, facts);
        if (origin == FdOrigin::kOwn) {
          ++own_open;
          if (own_listed < kOwnListed) own_fds[own_listed++] = fd;
          return;
        }
        if (fd >= kTrackedLimit) ++beyond;
        const uint8_t tag = static_cast<uint8_t>(1 + static_cast<unsigned>(origin));
        m.fd_lists.note(fd, tag, kNoValue);
        const uintptr_t site = static_cast<size_t>(fd) < kSiteCount
                                   ? g_site[fd].load(std::memory_order_relaxed)
                                   : 0;
        if (origin == FdOrigin::kRecorded) {
          const uint32_t h = m.view.hash();
          m.fd_lists.note(fd, tag | kTagHash, h);
          const bool kept = m.recorded.add(h, m.view);
          if (kept) m.recorded_objects.keep(m.recorded, h, m.view_objects);
          if (kept && site != 0) {
            for (size_t i = site % kSiteRows, n = 0; n < kSiteRows; ++n, i = (i + 1) % kSiteRows) {
              if (!m.site_rows[i].used) {
                m.site_row_at[m.site_rows_used] = static_cast<uint16_t>(i);
                ++m.site_rows_used;
                m.site_rows[i] = SiteRow{site, h, true};
                break;
              }
              if (m.site_rows[i].site == site) break;
            }
          }
        } else if (origin == FdOrigin::kBeyondRange && site != 0) {
          // Placed after the walk, when every recorded site is known.
          // The entries are taken in turn: those below pending_used hold a site.
          size_t i = 0;
          while (i < m.pending_used && m.pending[i].site != site) ++i;
          if (i < kPendingSites) {
            if (i == m.pending_used) ++m.pending_used;
            m.fd_lists.note(fd, tag, static_cast<uint32_t>(i));
            m.pending[i].site = site;
            ++m.pending[i].count;
            return;
          }
          ++unplaced_sites;
        } else if (origin == FdOrigin::kFromParent && facts.has_stack) {
          const uint32_t h = m.view.hash();
          m.fd_lists.note(fd, tag | kTagHash, h);
          m.parent_used = true;
          if (m.parent.add(h, m.view)) m.parent_objects.keep(m.parent, h, m.view_objects);
        } else if (origin == FdOrigin::kUnseen && g_any_cause.load(std::memory_order_acquire) &&
                   static_cast<size_t>(fd) < kSiteCount) {
          const uint8_t cause = g_cause_of[fd].load(std::memory_order_relaxed);
          const uintptr_t site = g_site[fd].load(std::memory_order_relaxed);
          if (cause != 0 && site != 0) {
            uint32_t i = 0;
            while (i < m.cause_sites_used && m.cause_sites[i].site != site) ++i;
            if (i == m.cause_sites_used && i < DumpMemory::kCauseSites)
              m.cause_sites[m.cause_sites_used++] = DumpMemory::CauseSite{site, cause - 1u, 0, -1};
            if (i < m.cause_sites_used) {
              m.fd_lists.note(fd, tag, i);
              ++m.cause_sites[i].count;
            }
          }
        } else if (origin == FdOrigin::kKeptAcrossExec) {
          const uint8_t group = g_exec.group_of[fd];
          if (group != 0) {
            m.fd_lists.note(fd, tag, group - 1u);
            ++m.exec_counts[group - 1];
          }
        }
        tally.add(origin);
      });

  // Descriptors past the table made at the site of a recorded stack count with
  // its group.
  for (size_t p = 0; p < m.pending_used; ++p) {
    const SitePending& pending = m.pending[p];
    m.pending_row[p] = -1;
    StackGroup* row = nullptr;
    for (size_t i = pending.site % kSiteRows, n = 0; n < kSiteRows; ++n, i = (i + 1) % kSiteRows) {
      if (!m.site_rows[i].used) break;
      if (m.site_rows[i].site == pending.site) {
        const int r = m.recorded.row_of(m.site_rows[i].hash);
        if (r >= 0) row = &m.recorded.rows[r];
        break;
      }
    }
    for (uint32_t k = 0; k < pending.count; ++k) tally.add(row != nullptr ? FdOrigin::kRecorded : FdOrigin::kBeyondRange);
    if (row != nullptr) {
      row->count += pending.count;
      m.pending_row[p] = static_cast<int16_t>(row - m.recorded.rows);
    }
  }
  for (uint32_t k = 0; k < unplaced_sites; ++k) tally.add(FdOrigin::kBeyondRange);

  // A record whose descriptor is closed was closed where the probe could not
  // see it; forgetting it keeps the tracker's own dump true as well. Checked
  // again under the slot's lock: a descriptor opened since the listing keeps
  // its record.
  uint32_t forgotten = 0;
  if (scan.complete) {
    // No number above the highest ever made can hold a record.
    const int high = g_high.load(std::memory_order_relaxed);
    uint32_t limit = stack_traces.walk_limit();
    if (high < 0) limit = 0;
    else if (static_cast<uint32_t>(high) + 1 < limit) limit = static_cast<uint32_t>(high) + 1;
    for (uint32_t index = 0; index < limit; ++index) {
      if (m.open_now.test(static_cast<int>(index))) continue;
      BtEntry* entry = stack_traces.at(index);
      // Most slots hold nothing; finding that out must not write to them.
      if (!stacktally::slot_may_hold_frames(*entry) || !entry->mutex.try_lock()) continue;
      if (!entry->frames.empty() && !is_open(static_cast<int>(index))) {
        entry->frames.clear();
        ++forgotten;
      }
      entry->mutex.unlock();
    }
  }

  if (dir == nullptr) return true;
  const int out = open_for_writing(dir, "");
  if (out < 0) {
    async_safe_format_log(ANDROID_LOG_ERROR, "stacktally", "Failed to write the descriptor account in %s", dir);
    return false;
  }
  // One buffer for the whole file: a small process's record is then one write
  // (a forked child wrote five, each a call into the file system).
  LineOut lines(out, m.out, sizeof(m.out));
  for (uint32_t i = 0; i < m.recorded.count; ++i) {
    FillBuffer fill(m.block, kBlockSize);
    fill.append("%d bts allocated by:\n", static_cast<int>(m.recorded.rows[i].count));
    fill_frames(fill, m.recorded.rows[i]);
    lines.bytes(m.block, fill.stored_length());
  }
  FillBuffer fill(m.block, kBlockSize);
  fill.append("== account open=%u own=%u beyond=%u complete=%d forgotten=%u groups=%u\n",
              tally.total(), own_open, beyond, scan.complete ? 1 : 0, forgotten, m.recorded.count);
  for (size_t i = 0; i < kOriginCount; ++i) {
    const auto origin = static_cast<FdOrigin>(i);
    if (origin != FdOrigin::kOwn && tally[origin] != 0)
      fill.append("== origin %s %u\n", fieldprobe::origin_name(origin), tally[origin]);
  }
  for (size_t i = 0; i < own_listed; ++i) fill.append("== own %d %s\n", own_fds[i], own_name(own_fds[i]));
  if (const char* shortfall = mirror_shortfall()) {
    fill.append(mirror_region_made() ? "== note its mirror lacked room for some stacks: %s\n"
                                     : "== note it ran without its mirror: %s\n",
                shortfall);
  }
  lines.bytes(m.block, fill.stored_length());
  for (uint32_t i = 0; i < parent_rows(m); ++i) {
    FillBuffer group(m.block, kBlockSize);
    group.append("== group from-parent %d\n", static_cast<int>(m.parent.rows[i].count));
    fill_frames(group, m.parent.rows[i]);
    lines.bytes(m.block, group.stored_length());
  }
  uint32_t ordinal = m.recorded.count + parent_rows(m);
  for (uint32_t g = 0; g < g_exec.groups; ++g) {
    m.exec_ordinal[g] = -1;
    if (m.exec_counts[g] == 0) continue;
    m.exec_ordinal[g] = static_cast<int16_t>(ordinal++);
    FillBuffer group(m.block, kBlockSize);
    if (g < g_exec_own_groups) {
      group.append("== group kept-across-exec %u %s\n", m.exec_counts[g], g_exec.program);
    } else {
      group.append("== group recorded %u by pid %d, a child that shares this descriptor table\n",
                   m.exec_counts[g], g_table.pid_of[g]);
    }
    lines.bytes(m.block, group.stored_length());
    lines.bytes(g_exec.frames[g], g_exec.frames_length[g]);
  }
  for (uint32_t i = 0; i < m.cause_sites_used; ++i) {
    DumpMemory::CauseSite& c = m.cause_sites[i];
    c.ordinal = static_cast<int16_t>(ordinal++);
    const bool named = !(c.cause + 1 == kCauses && g_cause_count.load(std::memory_order_acquire) >= kCauses);
    FillBuffer group(m.block, kBlockSize);
    group.append("== group unseen %u %s has no unwind tables for the code that made them (build it with "
                 "-funwind-tables); only the caller is known, the stack may be partial\n",
                 c.count, named ? g_causes[c.cause] : "an object");
    // The caller alone, by its offset in the object, which the report turns
    // into function, file and line.
    group.append("  0: +%llu\n", static_cast<unsigned long long>(named ? c.site - g_cause_base[c.cause] : 0));
    lines.bytes(m.block, group.stored_length());
  }
  write_misuses(lines, m);
  write_objects(lines, m);
  // One look up the path for every descriptor described: a forked child with
  // nine open read nine links. Without a number free for it (the record file
  // took the last), each link is read by its path as before.
  const long fd_dir = fieldprobe::raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/fd"),
                                              O_PATH | O_DIRECTORY | O_CLOEXEC);
  m.lines.fd_dir_plus_one = fieldprobe::raw_failed(fd_dir) ? 0 : static_cast<int>(fd_dir) + 1;
  write_fd_lines(lines);
  if (m.lines.fd_dir_plus_one != 0) fieldprobe::raw_syscall(SYS_close, m.lines.fd_dir_plus_one - 1);
  m.lines.fd_dir_plus_one = 0;
  lines.bytes("== end\n", 7);
  lines.flush();
  fieldprobe::raw_syscall(SYS_close, out);
  return lines.whole();
}

void log_summary() {
  DumpMemory& m = g_dump;
  if (const StackGroup* best = m.recorded.most_common()) {
    FillBuffer fill(m.block, kBlockSize);
    fill.append("find most common stack, size: %d, =\n", static_cast<int>(best->count));
    fill_frames(fill, *best);
    async_safe_format_log(ANDROID_LOG_INFO, "stacktally", "%s", m.block);
  } else {
    async_safe_format_log(ANDROID_LOG_INFO, "stacktally", "failed to find most common stack");
  }
}

}  // namespace probe::account
