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
#include "fd_table.h"
#include "fill_buffer.h"
#include "raw_syscall.h"
#include "runtime.h"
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
constexpr size_t kSiteCount = size_t{1} << 16;
constexpr size_t kOwnListed = 16;
constexpr size_t kBlockSize = 4096;
constexpr size_t kExecText = size_t{1} << 16;
constexpr uint32_t kMaxExecGroups = 128;
constexpr size_t kFdsPerLine = 128;

FdBits<kFactBits> g_inherited;
FdBits<kFactBits> g_from_parent;
FdBits<kFactBits> g_exec_kept;
FdBits<kFactBits> g_own;
std::atomic<uintptr_t> g_site[kSiteCount];
std::atomic<int> g_high{-1};
std::atomic<bool> g_started{false};

// Whose each of the probe's and the tracker's own descriptors is: an index
// into a short list of names, by number. The tracker's set-up holds hundreds of
// placeholders at once, so a list of numbers would not do.
constexpr size_t kOwnNameCount = 8;
const char* g_own_name_list[kOwnNameCount] = {"the tracker's"};
std::atomic<size_t> g_own_name_used{1};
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

// What the image before the exec wrote: one stack text per group, and the
// group of each descriptor number it kept.
struct ExecRecord {
  char text[kExecText];
  char program[512];
  const char* frames[kMaxExecGroups];
  size_t frames_length[kMaxExecGroups];
  uint32_t groups;
  uint8_t group_of[kSiteCount];  // group + 1; 0 for none
};
constinit ExecRecord g_exec{};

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

struct DumpMemory {
  char listing[4096];
  char block[kBlockSize];
  StackView view;
  StackGroupTable recorded;
  StackGroupTable parent;
  SiteRow site_rows[kSiteRows];
  SitePending pending[kPendingSites];
  uint32_t exec_counts[kMaxExecGroups];
  FdBits<kFactBits> open_now;
  // Above every number a listing has set in open_now (raised before the bit is
  // set, so a listing cut off anywhere is still covered): all of it is clear
  // at load, and clearing up to this clears every bit.
  int open_limit;
};
constinit DumpMemory g_dump{};

struct ExecMemory {
  char listing[4096];
  char block[kBlockSize];
  StackView view;
  StackGroupTable groups;
  int kept_fds[kSiteCount];
  uint32_t kept_hash[kSiteCount];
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

// Copies fd's stack into view under the slot's lock; false without one.
bool read_stack(int fd, StackView& view) {
  view.clear();
  BtEntry* entry = slot_of(fd);
  if (entry == nullptr || !entry->mutex.try_lock()) return false;
  std::lock_guard<std::mutex> hold(entry->mutex, std::adopt_lock);
  if (entry->frames.size() < stacktally::kMinGroupFrames) return false;
  view.fill(entry->frames);
  return true;
}

// The row of groups that holds hash h, or null.
StackGroup* row_of(StackGroupTable& groups, uint32_t h) {
  for (uint32_t i = 0; i < groups.count; ++i)
    if (groups.rows[i].hash == h) return &groups.rows[i];
  return nullptr;
}

bool is_open(int fd) { return !fieldprobe::raw_failed(fieldprobe::raw_syscall(SYS_fcntl, fd, F_GETFD)); }

void write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    const long n = fieldprobe::raw_syscall(SYS_write, fd, reinterpret_cast<long>(data),
                                           static_cast<long>(length));
    if (n == -EINTR) continue;
    if (fieldprobe::raw_failed(n) || n == 0) return;
    data += n;
    length -= static_cast<size_t>(n);
  }
}

// The directory is made only when the file cannot be opened for the lack of
// it: a dump's own directory is new already, and each system call counts in a
// process that only forks, records and exits.
int open_for_writing(const char* dir, const char* suffix) {
  char name[4200];
  const int length =
      async_safe_format_buffer(name, sizeof(name), "%s/track_u%d_p%d%s", dir,
                               static_cast<int>(fieldprobe::raw_syscall(SYS_getuid)),
                               static_cast<int>(fieldprobe::raw_syscall(SYS_getpid)), suffix);
  if (length < 0 || static_cast<size_t>(length) >= sizeof(name)) return -1;
  auto open_file = [&] {
    long fd;
    do {
      fd = fieldprobe::raw_syscall(
          SYS_openat, AT_FDCWD, reinterpret_cast<long>(name),
          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    } while (fd == -EINTR);
    return fd;
  };
  long fd = open_file();
  if (fd == -ENOENT) {
    fieldprobe::raw_syscall(SYS_mkdirat, AT_FDCWD, reinterpret_cast<long>(dir), 0755);
    fd = open_file();
  }
  return fieldprobe::raw_failed(fd) ? -1 : static_cast<int>(fd);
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

int parse_int(const char*& p, const char* end) {
  while (p < end && *p == ' ') ++p;
  if (p >= end || *p < '0' || *p > '9') return -1;
  long v = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    if (v > 0x7fffffff) return -1;
  }
  return static_cast<int>(v);
}

void read_exec_record(const char* dir) {
  char name[4200];
  const int length = async_safe_format_buffer(name, sizeof(name), "%s/track_u%d_p%d.exec", dir,
                                              static_cast<int>(fieldprobe::raw_syscall(SYS_getuid)),
                                              static_cast<int>(fieldprobe::raw_syscall(SYS_getpid)));
  if (length < 0 || static_cast<size_t>(length) >= sizeof(name)) return;
  const long fd = fieldprobe::raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(name),
                                          O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fieldprobe::raw_failed(fd)) return;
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
  fieldprobe::raw_syscall(SYS_unlinkat, AT_FDCWD, reinterpret_cast<long>(name), 0);
  g_exec.text[used] = '\0';

  // "exec into PROGRAM", then per group "group", its frame lines, "fds N N...".
  const char* p = g_exec.text;
  const char* const end = g_exec.text + used;
  int group = -1;
  while (p < end) {
    const char* line_end = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (line_end == nullptr) break;  // a cut last line
    const size_t n = static_cast<size_t>(line_end - p);
    if (n > 10 && memcmp(p, "exec into ", 10) == 0) {
      const size_t copy = n - 10 < sizeof(g_exec.program) - 1 ? n - 10 : sizeof(g_exec.program) - 1;
      memcpy(g_exec.program, p + 10, copy);
      g_exec.program[copy] = '\0';
    } else if (n == 5 && memcmp(p, "group", 5) == 0) {
      if (g_exec.groups == kMaxExecGroups) break;
      group = static_cast<int>(g_exec.groups++);
      g_exec.frames[group] = line_end + 1;
      g_exec.frames_length[group] = 0;
    } else if (group >= 0 && n > 2 && p[0] == ' ' && p[1] == ' ') {
      g_exec.frames_length[group] = static_cast<size_t>(line_end + 1 - g_exec.frames[group]);
    } else if (group >= 0 && n > 4 && memcmp(p, "fds ", 4) == 0) {
      const char* q = p + 4;
      for (int fd; (fd = parse_int(q, line_end)) >= 0;)
        if (static_cast<size_t>(fd) < kSiteCount) g_exec.group_of[fd] = static_cast<uint8_t>(group + 1);
    }
    p = line_end + 1;
  }
}

}  // namespace

// ---- notes -------------------------------------------------------------------------

bool note_made(int fd, const void* site, bool by_probe) {
  if (fd < 0) return false;
  int high = g_high.load(std::memory_order_relaxed);
  while (fd > high && !g_high.compare_exchange_weak(high, fd, std::memory_order_relaxed)) {
  }
  g_inherited.clear(fd);
  g_from_parent.clear(fd);
  g_exec_kept.clear(fd);
  if (static_cast<size_t>(fd) < kSiteCount)
    g_site[fd].store(reinterpret_cast<uintptr_t>(site), std::memory_order_relaxed);
  bool own = by_probe;
  uint8_t name = 0;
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

void note_closed(int fd) {
  if (fd < 0) return;
  g_inherited.clear(fd);
  g_from_parent.clear(fd);
  g_exec_kept.clear(fd);
  g_own.clear(fd);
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
    const uint8_t group = static_cast<size_t>(fd) < kSiteCount ? g_exec.group_of[fd] : 0;
    if (group != 0) g_exec_kept.set(fd);
    mirror_inherited(fd, g_exec.program, group != 0 ? g_exec.frames[group - 1] : nullptr,
                     group != 0 ? g_exec.frames_length[group - 1] : 0);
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

// ---- exec --------------------------------------------------------------------------

void before_exec(const char* program, const char* dir) {
  if (dir == nullptr || g_exec_busy.test_and_set(std::memory_order_acquire)) return;
  ExecMemory& m = g_exec_memory;
  m.groups.reset();
  size_t kept = 0;
  fieldprobe::for_each_open_fd(m.listing, sizeof(m.listing), fallback_limit(), [&](int fd) {
    if (fd <= 2 || g_own.test(fd) || kept == kSiteCount) return;
    const long flags = fieldprobe::raw_syscall(SYS_fcntl, fd, F_GETFD);
    if (fieldprobe::raw_failed(flags) || (flags & FD_CLOEXEC) != 0) return;
    if (!read_stack(fd, m.view)) return;
    const uint32_t h = m.view.hash();
    if (!m.groups.add(h, m.view)) return;
    m.kept_fds[kept] = fd;
    m.kept_hash[kept] = h;
    ++kept;
  });
  const int out = kept == 0 ? -1 : open_for_writing(dir, ".exec");
  if (out >= 0) {
    FillBuffer head(m.block, kBlockSize);
    head.append("exec into %s\n", program != nullptr ? program : "?");
    write_all(out, m.block, head.stored_length());
    for (uint32_t row = 0; row < m.groups.count; ++row) {
      FillBuffer fill(m.block, kBlockSize);
      fill.append("group\n");
      fill_frames(fill, m.groups.rows[row]);
      // A cut stack still names its descriptors: the numbers follow apart.
      write_all(out, m.block, fill.text_length() < kBlockSize ? fill.text_length() : kBlockSize - 1);
      if (fill.text_length() >= kBlockSize) write_all(out, "\n", 1);
      size_t on_line = 0;
      FillBuffer numbers(m.block, kBlockSize);
      for (size_t i = 0; i < kept; ++i) {
        if (m.kept_hash[i] != m.groups.rows[row].hash) continue;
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
    }
    fieldprobe::raw_syscall(SYS_close, out);
  }
  g_exec_busy.clear(std::memory_order_release);
}

// ---- the account ----------------------------------------------------------------------

void write_account(const char* dir) {
  DumpMemory& m = g_dump;
  m.recorded.reset();
  m.parent.reset();
  memset(m.site_rows, 0, sizeof(m.site_rows));
  memset(m.pending, 0, sizeof(m.pending));
  memset(m.exec_counts, 0, sizeof(m.exec_counts));
  // Only the words a listing can have set: a whole clear would cost a dump as
  // much as the listing of a small process, and in a forked child a page fault
  // for each of its 32 pages.
  m.open_now.clear_below(m.open_limit);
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
        facts.has_stack = read_stack(fd, m.view);
        facts.in_signal = made_in_signal_handler(fd);
        const FdOrigin origin = classify(fd, facts);
        if (origin == FdOrigin::kOwn) {
          ++own_open;
          if (own_listed < kOwnListed) own_fds[own_listed++] = fd;
          return;
        }
        if (fd >= kTrackedLimit) ++beyond;
        const uintptr_t site = static_cast<size_t>(fd) < kSiteCount
                                   ? g_site[fd].load(std::memory_order_relaxed)
                                   : 0;
        if (origin == FdOrigin::kRecorded) {
          const uint32_t h = m.view.hash();
          if (m.recorded.add(h, m.view) && site != 0) {
            for (size_t i = site % kSiteRows, n = 0; n < kSiteRows; ++n, i = (i + 1) % kSiteRows) {
              if (!m.site_rows[i].used) {
                m.site_rows[i] = SiteRow{site, h, true};
                break;
              }
              if (m.site_rows[i].site == site) break;
            }
          }
        } else if (origin == FdOrigin::kBeyondRange && site != 0) {
          // Placed after the walk, when every recorded site is known.
          for (size_t i = 0; i < kPendingSites; ++i) {
            if (m.pending[i].count == 0 || m.pending[i].site == site) {
              m.pending[i].site = site;
              ++m.pending[i].count;
              return;
            }
          }
          ++unplaced_sites;
        } else if (origin == FdOrigin::kFromParent && facts.has_stack) {
          m.parent.add(m.view.hash(), m.view);
        } else if (origin == FdOrigin::kKeptAcrossExec) {
          const uint8_t group = g_exec.group_of[fd];
          if (group != 0) ++m.exec_counts[group - 1];
        }
        tally.add(origin);
      });

  // Descriptors past the table made at the site of a recorded stack count with
  // its group.
  for (const SitePending& pending : m.pending) {
    if (pending.count == 0) continue;
    StackGroup* row = nullptr;
    for (size_t i = pending.site % kSiteRows, n = 0; n < kSiteRows; ++n, i = (i + 1) % kSiteRows) {
      if (!m.site_rows[i].used) break;
      if (m.site_rows[i].site == pending.site) {
        row = row_of(m.recorded, m.site_rows[i].hash);
        break;
      }
    }
    for (uint32_t k = 0; k < pending.count; ++k) tally.add(row != nullptr ? FdOrigin::kRecorded : FdOrigin::kBeyondRange);
    if (row != nullptr) row->count += pending.count;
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
      if (!entry->mutex.try_lock()) continue;
      if (!entry->frames.empty() && !is_open(static_cast<int>(index))) {
        entry->frames.clear();
        ++forgotten;
      }
      entry->mutex.unlock();
    }
  }

  if (dir == nullptr) return;
  const int out = open_for_writing(dir, "");
  if (out < 0) {
    async_safe_format_log(ANDROID_LOG_ERROR, "stacktally", "Failed to write the descriptor account in %s", dir);
    return;
  }
  for (uint32_t i = 0; i < m.recorded.count; ++i) {
    FillBuffer fill(m.block, kBlockSize);
    fill.append("%d bts allocated by:\n", static_cast<int>(m.recorded.rows[i].count));
    fill_frames(fill, m.recorded.rows[i]);
    write_all(out, m.block, fill.stored_length());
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
  write_all(out, m.block, fill.stored_length());
  for (uint32_t i = 0; i < m.parent.count; ++i) {
    FillBuffer group(m.block, kBlockSize);
    group.append("== group from-parent %d\n", static_cast<int>(m.parent.rows[i].count));
    fill_frames(group, m.parent.rows[i]);
    write_all(out, m.block, group.stored_length());
  }
  for (uint32_t g = 0; g < g_exec.groups; ++g) {
    if (m.exec_counts[g] == 0) continue;
    FillBuffer group(m.block, kBlockSize);
    group.append("== group kept-across-exec %u %s\n", m.exec_counts[g], g_exec.program);
    write_all(out, m.block, group.stored_length());
    write_all(out, g_exec.frames[g], g_exec.frames_length[g]);
  }
  write_all(out, "== end\n", 7);
  fieldprobe::raw_syscall(SYS_close, out);
}

}  // namespace probe::account
