// The dumps: walk the table, log every recorded stack, group the stacks, report
// the groups and the most common one.
//
// This file is on the async-safe side: it allocates nothing, takes slot locks by
// try-lock only, uses no stdio, and sends all text through the async-safe layer.
// Its working memory is process-wide and fixed; the running flag makes a dump
// its only user, so a dump fits a small (alternate signal) stack.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <async_safe/log.h>
#include <stacktally/stacktally.h>

#include "async_safe/platform.h"
#include "fill_buffer.h"
#include "slot_use.h"
#include "slot_words.h"
#include "stack_groups.h"
#include "table_walk.h"

namespace {

using stacktally::FillBuffer;
using stacktally::kMinGroupFrames;
using stacktally::StackGroup;
using stacktally::StackGroupTable;
using stacktally::StackView;

constexpr char kTag[] = "stacktally";
constexpr size_t kFileNameSize = 128;
constexpr size_t kBlockSize = 4096;
constexpr size_t kSummarySize = 1024;
constexpr size_t kErrorTextSize = 64;

// All of it zero at load: the group table is valid before the first dump
// without a constructor or a one-time guard, so two first dumps cannot race on
// its creation.
struct DumpMemory {
  StackGroupTable groups;
  StackView view;
  char block[kBlockSize];
  char summary[kSummarySize];
};
constinit DumpMemory dump_memory{};

// Set while a dump runs: the memory above belongs to that dump alone.
constinit std::atomic_flag dump_running{};
// The thread that runs the dump and the slot it holds (index + 1, or 0), for
// a child forked meanwhile: there the flag and the slot belong to a thread that
// does not exist, unless the fork came from inside the dump itself.
constinit std::atomic<uintptr_t> dump_owner{0};
constinit std::atomic<uint32_t> dump_slot{0};
// Set in such a child: the group table was left wherever that dump stood, so
// the next dump clears all of it rather than what a finished walk used.
constinit bool groups_cut_off = false;

uintptr_t thread_word(pthread_t thread) noexcept {
  static_assert(sizeof(pthread_t) <= sizeof(uintptr_t));
  uintptr_t word = 0;
  memcpy(&word, &thread, sizeof(thread));
  return word;
}

// An async-safe description of an error number (never translated, never
// allocated).
struct ErrorText {
  explicit ErrorText(int error) noexcept {
    async_safe::platform::describe_errno(error, text, sizeof(text));
  }
  char text[kErrorTextSize];
};

// Logs, and groups, the stack of one slot; the slot is locked by the caller.
void visit_slot(int index, const BtEntry& entry, StackView& view, StackGroupTable& groups) {
  const size_t size = entry.frames.size();
  if (size == 0) return;
  if (size < kMinGroupFrames) {
    async_safe_format_log(ANDROID_LOG_INFO, kTag,
                          "Backtrace for index %d missing frames: size = %zu", index, size);
    return;
  }
  view.fill(entry.frames);
  async_safe_format_log(ANDROID_LOG_INFO, kTag, "Backtrace for index %d:\n", index);
  for (size_t j = 0; j < view.size; ++j) {
    async_safe_format_log(ANDROID_LOG_INFO, kTag, "  %zu: %s+%llu", j, view.names[j],
                          static_cast<unsigned long long>(view.offsets[j]));
  }
  groups.add(view.hash(), view);
}

void walk_slots(StackView& view, StackGroupTable& groups) {
  stacktally::walk_table([&](uint32_t index, BtEntry& entry) {
    // Most slots hold nothing; finding that out must not write to them.
    if (!stacktally::slot_may_hold_frames(entry)) return;
    view.clear();
    stacktally::enter_slot(index);
    if (!entry.mutex.try_lock()) {
      stacktally::leave_slot(index);
      async_safe_format_log(ANDROID_LOG_INFO, kTag, "Backtrace for index %d locked, skipping",
                            static_cast<int>(index));
      return;
    }
    dump_slot.store(index + 1, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> hold(entry.mutex, std::adopt_lock);
      visit_slot(static_cast<int>(index), entry, view, groups);
    }
    dump_slot.store(0, std::memory_order_relaxed);
    stacktally::leave_slot(index);
  });
}

void log_groups(const StackGroupTable& groups) {
  for (uint32_t i = 0; i < groups.count; ++i) {
    const StackGroup& row = groups.rows[i];
    async_safe_format_log(ANDROID_LOG_INFO, kTag, "%d bts allocated by:\n",
                          static_cast<int>(row.count));
    for (size_t j = 0; j < row.frame_count; ++j) {
      async_safe_format_log(ANDROID_LOG_INFO, kTag, "  %zu: %s+%llu\n", j, row.names[j],
                            static_cast<unsigned long long>(row.offsets[j]));
    }
  }
}

// Said once by a dump whose group log or record file could not hold every
// group, so that a reader knows the list is not the whole story.
void log_left_out(const StackGroupTable& groups) {
  if (groups.left_out() == 0) return;
  async_safe_format_log(ANDROID_LOG_INFO, kTag, "%u of %u groups left out, only the %u largest kept",
                        groups.left_out(), groups.left_out() + groups.count, groups.count);
}

void fill_frame_lines(FillBuffer& fill, const StackGroup& row) {
  for (size_t j = 0; j < row.frame_count; ++j) {
    fill.append("  %zu: %s+%llu\n", j, row.names[j],
                static_cast<unsigned long long>(row.offsets[j]));
  }
}

void write_record_file(const char* dir, const StackGroupTable& groups, char* block) {
  char name[kFileNameSize] = {};
  if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
    const ErrorText error(errno);
    async_safe_format_log(ANDROID_LOG_ERROR, kTag, "Failed to mkdir %s, error: %s", dir,
                          error.text);
    return;
  }
  const int length = async_safe_format_buffer(name, sizeof(name), "%s/track_u%d_p%d", dir,
                                              static_cast<int>(getuid()),
                                              static_cast<int>(getpid()));
  if (static_cast<size_t>(length) >= sizeof(name)) {
    // The cut name is another file; truncating it would destroy someone's data.
    const ErrorText error(ENAMETOOLONG);
    async_safe_format_log(ANDROID_LOG_ERROR, kTag, "Failed to open %s, error: %s", name,
                          error.text);
    return;
  }
  // The directory may be shared: a symbolic link planted at the name must not
  // redirect the write, a FIFO must not hold the dump waiting for a reader,
  // and what is there is emptied only once it is known to be this process's
  // own file (a hard link to someone else's would otherwise be truncated).
  int fd;
  do {
    fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  // With a standard descriptor closed the file takes its number, and every
  // other thread's fallback lines (and whatever the program writes to its
  // standard output) would land in the record file. So it moves above them,
  // and what reached it in the moment it was there is dropped with the rest
  // below.
  if (fd >= 0 && fd <= STDERR_FILENO) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int saved = errno;
    close(fd);
    errno = saved;
    fd = moved;
  }
  if (fd >= 0) {
    struct stat st {};
    int failed = 0;
    if (fstat(fd, &st) != 0) {
      failed = errno;
    } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
      // Not ours to empty: the file stays as it was, and the dump goes to the log only.
      failed = EEXIST;
    } else if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
      failed = errno;
    }
    if (failed != 0) {
      close(fd);
      fd = -1;
      errno = failed;
    }
  }
  if (fd < 0) {
    const ErrorText error(errno);
    async_safe_format_log(ANDROID_LOG_ERROR, kTag, "Failed to open %s, error: %s", name,
                          error.text);
    return;
  }
  for (uint32_t i = 0; i < groups.count; ++i) {
    FillBuffer fill(block, kBlockSize);
    fill.append("%d bts allocated by:\n", static_cast<int>(groups.rows[i].count));
    fill_frame_lines(fill, groups.rows[i]);
    // A short or failed write loses this block only; the next one still follows.
    while (write(fd, block, fill.stored_length()) < 0 && errno == EINTR) {
    }
  }
  close(fd);
  async_safe_format_log(ANDROID_LOG_INFO, kTag, "Save backtrace records to %s", name);
  log_left_out(groups);
}

void log_summary(const StackGroupTable& groups, char* summary) {
  if (const StackGroup* best = groups.most_common()) {
    FillBuffer fill(summary, kSummarySize);
    fill.append("find most common stack, size: %d, =\n", static_cast<int>(best->count));
    fill_frame_lines(fill, *best);
  } else {
    memset(summary, 0, kSummarySize);
    async_safe_format_buffer(summary, kSummarySize, "failed to find most common stack");
  }
  async_safe_format_log(ANDROID_LOG_INFO, kTag, "%s", summary);
}

void dump_impl(bool log_each_group, const char* dir) {
  if (dump_running.test_and_set(std::memory_order_acquire)) {
    async_safe_format_log(ANDROID_LOG_INFO, kTag, "Backtrace dump already running, skipping");
    return;
  }
  dump_owner.store(thread_word(pthread_self()), std::memory_order_relaxed);
  DumpMemory& memory = dump_memory;
  if (groups_cut_off) {
    memory.groups.reset_all();
    groups_cut_off = false;
  } else {
    memory.groups.reset();
  }
  walk_slots(memory.view, memory.groups);
  memory.groups.finish();
  if (log_each_group) {
    log_groups(memory.groups);
    log_left_out(memory.groups);
  }
  if (dir != nullptr) write_record_file(dir, memory.groups, memory.block);
  log_summary(memory.groups, memory.summary);
  dump_owner.store(0, std::memory_order_relaxed);
  dump_running.clear(std::memory_order_release);
}

}  // namespace

void stacktally::mend_dump_in_child(pthread_t self, uint32_t* held_index) noexcept {
  *held_index = 0;
  // Written only when a dump ran: every page the child writes is copied.
  if (!dump_running.test(std::memory_order_relaxed)) return;
  if (dump_owner.load(std::memory_order_relaxed) == thread_word(self)) {
    *held_index = dump_slot.load(std::memory_order_relaxed);
    return;
  }
  dump_owner.store(0, std::memory_order_relaxed);
  dump_slot.store(0, std::memory_order_relaxed);
  groups_cut_off = true;
  dump_running.clear(std::memory_order_relaxed);
}

void dump_backtraces(const char* dir) { dump_impl(false, dir); }

void log_all_backtraces() { dump_impl(true, nullptr); }
