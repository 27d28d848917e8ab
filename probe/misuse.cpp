// The misuse records; see misuse.h.
//
// Stacks are taken by the tracker's own walk (add_backtrace), into a slot that
// no other thread can be writing: at a close, the closing number's own slot
// (the number cannot be handed out again before the close returns); at a
// misuse, one of the scratch slots past every program number. Each is copied
// into the store and the slot emptied again under the slot's lock.
#include "misuse.h"

#include <errno.h>

#include <atomic>
#include <mutex>

#include <stacktally/stacktally.h>

#include "frames_key.h"
#include "quarantine.h"
#include "runtime.h"
#include "stack_groups.h"

namespace probe::misuse {
namespace {

using Table = decltype(stack_traces);
constexpr uint32_t kPrimary = sizeof(Table::entries) / sizeof(Table::entries[0]);
constexpr uint32_t kTrackerSpace = kPrimary + Table::kOverflowCount;
constexpr uint32_t kScratchFirst = kTrackerSpace - kScratchSlots;
static_assert(kScratchFirst >= Table::kCreateBound, "a dump's walk never meets a scratch slot");

// Numbers whose history is kept; a misuse of a higher one is not told apart.
constexpr uint32_t kSpace = 1u << 16;

// A number's word: its life, the store id of the stack that made it and of the
// one that closed it (0: not known).
constexpr uint32_t kLifeShift = 30;
constexpr uint32_t kIdBits = 15;
constexpr uint32_t kIdMask = (1u << kIdBits) - 1;
constexpr uint32_t word(Life life, uint32_t made, uint32_t closer) {
  return static_cast<uint32_t>(life) << kLifeShift | (made & kIdMask) << kIdBits | (closer & kIdMask);
}
constexpr Life life_of(uint32_t w) { return static_cast<Life>(w >> kLifeShift); }
constexpr uint32_t made_of(uint32_t w) { return (w >> kIdBits) & kIdMask; }
// The maker's id of a number open when the process started: no stack's.
constexpr uint32_t kInheritedId = kIdMask;
constexpr uint32_t closer_of(uint32_t w) { return w & kIdMask; }

std::atomic<uint32_t> g_words[kSpace];
// The highest number ever made, + 1: a close_range looks no further.
std::atomic<uint32_t> g_high{0};

// ---- the stack store: distinct stacks, by hash, never given back -------------

constexpr uint32_t kStacks = 512;
static_assert(kStacks < kInheritedId);

struct StoredStack {
  std::atomic<uint64_t> key;   // 0: free
  std::atomic<uint32_t> ready;  // the frames are whole
  uint32_t size;
  unwindstack::FrameData frames[stacktally::kMaxFrames];
};
// Constant-initialised, so zero pages until used: a frame's members have
// initialisers, and without constinit the compiler cleared all 776 KiB in a
// constructor at every load.
constinit StoredStack g_stacks[kStacks]{};

// The id of the stack whose key is hash if the store holds it; 0 if not (or
// not yet whole).
uint32_t find(uint64_t hash) {
  uint32_t i = static_cast<uint32_t>(hash % kStacks);
  for (uint32_t step = 0; step < kStacks; ++step, i = (i + 1) % kStacks) {
    const uint64_t key = g_stacks[i].key.load(std::memory_order_acquire);
    if (key == hash) return g_stacks[i].ready.load(std::memory_order_acquire) != 0 ? i + 1 : 0;
    if (key == 0) return 0;
  }
  return 0;
}

// The id of the frames (copied in when new); 0 with none, or when full.
uint32_t intern(const std::vector<unwindstack::FrameData>& frames) {
  const size_t size = frames.size() < stacktally::kMaxFrames ? frames.size() : stacktally::kMaxFrames;
  if (size == 0) return 0;
  const uint64_t hash = frames_key(frames, size);
  uint32_t i = static_cast<uint32_t>(hash % kStacks);
  for (uint32_t step = 0; step < kStacks; ++step, i = (i + 1) % kStacks) {
    StoredStack& stack = g_stacks[i];
    uint64_t key = stack.key.load(std::memory_order_acquire);
    if (key == hash) return i + 1;
    if (key == 0 && stack.key.compare_exchange_strong(key, hash, std::memory_order_acq_rel)) {
      for (size_t j = 0; j < size; ++j) stack.frames[j] = frames[j];
      stack.size = static_cast<uint32_t>(size);
      stack.ready.store(1, std::memory_order_release);
      return i + 1;
    }
    if (key == hash) return i + 1;
  }
  return 0;
}

Stack stack_of(uint32_t id) {
  if (id == 0 || id > kStacks) return {};
  const StoredStack& stack = g_stacks[id - 1];
  if (stack.ready.load(std::memory_order_acquire) == 0) return {};
  return {stack.frames, stack.size};
}

// The tracker's slot of a number, never the lookup that would map the
// overflow block.
BtEntry* slot_of(uint32_t n) {
  if (n < kPrimary) return stack_traces.at(n);
  if (n < kTrackerSpace && stack_traces.overflow.load(std::memory_order_acquire) != nullptr)
    return stack_traces.at(n);
  return nullptr;
}

// The id of the stack a slot holds now; the slot is emptied when clear.
uint32_t take_from(BtEntry* entry, bool clear) {
  std::lock_guard<std::mutex> lock(entry->mutex);
  const uint32_t id = intern(entry->frames);
  if (clear) entry->frames.clear();
  return id;
}

// The calling thread's stack, through slot n (which no one else may write now).
uint32_t walk_into(uint32_t n) {
  BtEntry* entry = slot_of(n);
  if (entry == nullptr) return 0;
  add_backtrace(static_cast<int>(n));
  return take_from(entry, true);
}

std::atomic<bool> g_scratch_busy[kScratchSlots];

// The word a thread's close found before it turned it to closed: if the close
// then fails, the number was gone already, and the turn named this very call
// as its closer.
struct LastClose {
  uint32_t fd;
  uint32_t word;
};
__thread LastClose t_last_close __attribute__((tls_model("initial-exec"))) = {~0u, 0};

// The stack of a misusing call, through a free scratch slot; 0 when all are
// taken (misuses racing in many threads) or the overflow block cannot be had.
uint32_t walk_misuse() {
  if (stack_traces.overflow.load(std::memory_order_acquire) == nullptr) {
    // Maps the block, once: only a process that misused a number pays for it.
    if (stack_traces.at(Table::kCreateBound) == nullptr) return 0;
  }
  for (unsigned i = 0; i < kScratchSlots; ++i) {
    if (g_scratch_busy[i].exchange(true, std::memory_order_acquire)) continue;
    const uint32_t id = walk_into(kScratchFirst + i);
    g_scratch_busy[i].store(false, std::memory_order_release);
    return id;
  }
  return 0;
}

// ---- the records -------------------------------------------------------------

constexpr uint32_t kRecords = 128;
struct Slot {
  std::atomic<uint32_t> ready;  // 1 once the fields below are whole
  Kind kind;
  int fd;
  const char* call;
  uint32_t at, closed_by, made_by;
  std::atomic<uint32_t> count;
};
constinit Slot g_records[kRecords]{};
std::atomic<uint32_t> g_taken{0};
std::atomic<uint32_t> g_dropped{0};

void add(Kind kind, int fd, const char* call, uint32_t at, uint32_t closed_by, uint32_t made_by) {
  const uint32_t taken = g_taken.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < taken && i < kRecords; ++i) {
    Slot& slot = g_records[i];
    if (slot.ready.load(std::memory_order_acquire) != 0 && slot.kind == kind && slot.fd == fd &&
        slot.call == call && slot.at == at) {
      mirror_misuse_count(i, slot.count.fetch_add(1, std::memory_order_relaxed) + 1);
      return;
    }
  }
  const uint32_t i = g_taken.fetch_add(1, std::memory_order_acq_rel);
  if (i >= kRecords) {
    g_taken.store(kRecords, std::memory_order_relaxed);
    g_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Slot& slot = g_records[i];
  slot.kind = kind;
  slot.fd = fd;
  slot.call = call;
  slot.at = at;
  slot.closed_by = closed_by;
  slot.made_by = made_by;
  slot.count.store(1, std::memory_order_relaxed);
  slot.ready.store(1, std::memory_order_release);
  // For a process that ends without a dump, and for live reports.
  mirror_misuse(i);
}

// Before start-up (the probe's own constructors make and close files through
// the interposed calls) and after the exit dump, what is made and closed is
// not the program's to answer for. A vfork child shares its parent's memory,
// and its own table is not the parent's.
bool watching() {
  return (g_gate.load(std::memory_order_relaxed) & kClosed) == 0 && !in_vfork_child();
}

}  // namespace

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::kClosedTwice: return "closed-twice";
    case Kind::kUseAfterClose: return "use-after-close";
    case Kind::kNeverMade: return "never-made";
    case Kind::kInvalid: return "invalid";
    default: return "none";
  }
}

Kind classify(int fd, bool is_close, bool probe_only, Life life) {
  if (fd < 0) return Kind::kInvalid;
  switch (life) {
    // Known open but refused: closed where no wrapper saw it, which still
    // ended the descriptor this code holds.
    case Life::kOpen:
    case Life::kClosed:
      // Shells ask whether a number they closed is still open before they
      // reuse it (bash's redirections do): asking harms nothing.
      if (probe_only) return Kind::kNone;
      return is_close ? Kind::kClosedTwice : Kind::kUseAfterClose;
    case Life::kNeverHad:
      // Close-everything loops and "is it open?" tests are how programs
      // clean up and look around: a number never had says nothing there.
      return is_close || probe_only ? Kind::kNone : Kind::kNeverMade;
  }
  return Kind::kNone;
}

void made(int fd) {
  quarantine::made(fd);
  if (fd < 0 || static_cast<uint32_t>(fd) >= kSpace || !watching()) return;
  const uint32_t n = static_cast<uint32_t>(fd);
  g_words[n].store(word(Life::kOpen, 0, 0), std::memory_order_release);
  uint32_t high = g_high.load(std::memory_order_relaxed);
  while (high < n + 1 && !g_high.compare_exchange_weak(high, n + 1, std::memory_order_relaxed)) {
  }
}

bool known_open(int fd) {
  return fd >= 0 && static_cast<uint32_t>(fd) < kSpace &&
         life_of(g_words[fd].load(std::memory_order_acquire)) == Life::kOpen;
}

void inherited(int fd) {
  if (fd < 0 || static_cast<uint32_t>(fd) >= kSpace) return;
  const uint32_t n = static_cast<uint32_t>(fd);
  g_words[n].store(word(Life::kOpen, kInheritedId, 0), std::memory_order_release);
  uint32_t high = g_high.load(std::memory_order_relaxed);
  while (high < n + 1 && !g_high.compare_exchange_weak(high, n + 1, std::memory_order_relaxed)) {
  }
}

uint64_t key_of(const std::vector<unwindstack::FrameData>& frames) {
  const size_t size = frames.size() < stacktally::kMaxFrames ? frames.size() : stacktally::kMaxFrames;
  return size == 0 ? 0 : frames_key(frames, size);
}

void made_with(int fd, uint64_t key) {
  if (key == 0 || fd < 0 || static_cast<uint32_t>(fd) >= kSpace || !watching()) return;
  const uint32_t id = find(key);
  if (id == 0) return;
  // Only the word made() wrote just now: a close racing this open (a
  // program's bug) has the number already.
  uint32_t fresh = word(Life::kOpen, 0, 0);
  g_words[fd].compare_exchange_strong(fresh, word(Life::kOpen, id, 0), std::memory_order_acq_rel);
}

bool closing(int fd, std::optional<Work>& work, Closing& out) {
  if (fd < 0 || static_cast<uint32_t>(fd) >= kSpace || t_state.inside != 0 || !watching()) return false;
  const uint32_t n = static_cast<uint32_t>(fd);
  const uint32_t old = g_words[n].load(std::memory_order_acquire);
  t_last_close = {n, old};
  if (life_of(old) != Life::kOpen) return false;
  if (!work) work.emplace();
  BtEntry* entry = work->active() ? slot_of(n) : nullptr;
  // Known since the open (made_with), or inherited; else the slot says.
  uint32_t made_id = made_of(old);
  if (made_id == 0 && entry != nullptr) made_id = take_from(entry, false);
  out = {entry, old, made_id};
  if (entry != nullptr) return true;
  closed(fd, out);
  return false;
}

void closed(int fd, const Closing& closing) {
  // The slot is the maker's record until the close's own removal; the
  // closer's walk replaced it, so the record goes with it.
  const uint32_t closer_id = closing.entry != nullptr ? take_from(closing.entry, true) : 0;
  uint32_t old = closing.word;
  g_words[fd].compare_exchange_strong(old, word(Life::kClosed, closing.made_id, closer_id),
                                      std::memory_order_acq_rel);
}

void closing(int fd) {
  std::optional<Work> work;
  Closing pending;
  if (!closing(fd, work, pending)) return;
  add_backtrace(fd);
  closed(fd, pending);
}

void closing_range(unsigned first, unsigned last) {
  if (t_state.inside != 0 || !watching()) return;
  const uint32_t high = g_high.load(std::memory_order_acquire);
  const uint32_t end = last < high ? last + 1 : high;
  bool any_open = false;
  {
    Work work;
    // One walk for the whole range: every number in it closes at that call.
    uint32_t closer_id = 0;
    bool walked = false;
    for (uint32_t n = first; n < end; ++n) {
      uint32_t old = g_words[n].load(std::memory_order_acquire);
      if (life_of(old) != Life::kOpen) continue;
      any_open = true;
      uint32_t made_id = made_of(old) == kInheritedId ? kInheritedId : 0;
      BtEntry* entry = work.active() ? slot_of(n) : nullptr;
      if (entry != nullptr) {
        if (made_id == 0) made_id = take_from(entry, false);
        if (!walked) {
          walked = true;
          closer_id = walk_into(n);
        }
      }
      g_words[n].compare_exchange_strong(old, word(Life::kClosed, made_id, closer_id),
                                         std::memory_order_acq_rel);
    }
  }
  // A small range that closes nothing of the program's, over numbers it closed
  // before: the same mistake as a second close. A wide one is a cleanup sweep.
  constexpr unsigned kSmallRange = 64;
  if (any_open || last - first >= kSmallRange || first >= kSpace) return;
  for (uint32_t n = first; n <= last && n < kSpace; ++n) {
    if (life_of(g_words[n].load(std::memory_order_acquire)) == Life::kClosed)
      failed("close_range", static_cast<int>(n), true);
  }
}

void failed(const char* call, int fd, bool is_close, bool probe_only) {
  if (t_state.inside != 0 || !watching()) return;
  if (fd >= 0 && static_cast<uint32_t>(fd) >= kSpace) return;
  const int saved_errno = errno;
  uint32_t w = fd >= 0 ? g_words[fd].load(std::memory_order_acquire) : 0;
  if (is_close && fd >= 0 && t_last_close.fd == static_cast<uint32_t>(fd) &&
      life_of(t_last_close.word) == Life::kOpen) {
    // Closed behind every wrapper before this close; what made it is known.
    uint32_t turned = w;
    w = word(Life::kOpen, made_of(turned), 0);
    g_words[fd].compare_exchange_strong(turned, word(Life::kClosed, made_of(turned), 0));
  }
  const Kind kind = classify(fd, is_close, probe_only, life_of(w));
  if (kind == Kind::kNone) return;
  uint32_t at = 0, made_id = made_of(w), closer_id = closer_of(w);
  {
    Work work;
    if (work.active()) {
      at = walk_misuse();
      // Open as far as the probe saw: the maker's record is still the tracker's.
      if (life_of(w) == Life::kOpen && made_id != kInheritedId) {
        BtEntry* entry = slot_of(static_cast<uint32_t>(fd));
        if (entry != nullptr) made_id = take_from(entry, false);
      }
    }
  }
  if (life_of(w) == Life::kOpen)
    g_words[fd].compare_exchange_strong(w, word(Life::kClosed, made_id, 0));
  add(kind, fd, call, at, closer_id, made_id);
  errno = saved_errno;
}

void forked() {
  // The parent's misuses are the parent's to report: the child's records
  // start empty, its numbers' history (what it inherited) stays.
  for (Slot& slot : g_records) slot.ready.store(0, std::memory_order_relaxed);
  g_taken.store(0, std::memory_order_relaxed);
  g_dropped.store(0, std::memory_order_relaxed);
}

size_t record_count() {
  const uint32_t taken = g_taken.load(std::memory_order_acquire);
  return taken < kRecords ? taken : kRecords;
}

bool record(size_t i, Record& out) {
  if (i >= kRecords) return false;
  const Slot& slot = g_records[i];
  if (slot.ready.load(std::memory_order_acquire) == 0) return false;
  out.kind = slot.kind;
  out.fd = slot.fd;
  out.call = slot.call;
  out.count = slot.count.load(std::memory_order_relaxed);
  out.at = stack_of(slot.at);
  out.closed_by = stack_of(slot.closed_by);
  out.made_by = stack_of(slot.made_by);
  out.made_inherited = slot.made_by == kInheritedId;
  return true;
}

uint32_t dropped() { return g_dropped.load(std::memory_order_relaxed); }

}  // namespace probe::misuse
