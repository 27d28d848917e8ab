// See frame_rules.h. The unwind tables are read as the loader mapped them
// (eh_frame_reader.h reads them), and the stack as stack_bounds.h allows.
#include "frame_rules.h"

#if defined(__x86_64__)

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "stack_bounds.h"
#include "symbolizer.h"
#include "walk_memo.h"

namespace unwindstack::internal::frame_rules {
namespace {

// Where an object's unwind tables lie, from its program headers as mapped:
// .eh_frame_hdr is the PT_GNU_EH_FRAME segment, and .eh_frame lies in the
// loaded segment that holds it (the linkers put both in one). A library's
// headers are read where the loader mapped its first page, and the segment
// found there must lie inside what the loader says the library spans. The
// program's come from the kernel (AT_PHDR): for a program whose segments
// leave gaps between them the loader gives its text segment alone, whose
// first page holds no ELF header.
struct ProgramHeaders {
  const uint8_t* headers = nullptr;
  unsigned count = 0;
  uintptr_t bias = 0;
};

bool FromFirstPage(const dl_find_object& object, ProgramHeaders& found) {
  const auto start = reinterpret_cast<uintptr_t>(object.dlfo_map_start);
  const auto end = reinterpret_cast<uintptr_t>(object.dlfo_map_end);
  constexpr uintptr_t kFirstPage = 4096;
  if (end <= start || end - start < kFirstPage) return false;
  ElfW(Ehdr) elf;
  std::memcpy(&elf, object.dlfo_map_start, sizeof(elf));
  if (std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 || elf.e_ident[EI_CLASS] != ELFCLASS64 ||
      elf.e_phentsize != sizeof(ElfW(Phdr)) || elf.e_phoff > kFirstPage ||
      elf.e_phnum > (kFirstPage - elf.e_phoff) / sizeof(ElfW(Phdr)))
    return false;
  found.headers = reinterpret_cast<const uint8_t*>(start + elf.e_phoff);
  found.count = elf.e_phnum;
  return true;
}

bool FromKernel(ProgramHeaders& found) {
  const uintptr_t headers = getauxval(AT_PHDR), count = getauxval(AT_PHNUM);
  if (headers == 0 || count == 0 || getauxval(AT_PHENT) != sizeof(ElfW(Phdr))) return false;
  for (uintptr_t i = 0; i < count; ++i) {
    ElfW(Phdr) header;
    std::memcpy(&header, reinterpret_cast<const void*>(headers + i * sizeof(header)), sizeof(header));
    if (header.p_type == PT_PHDR) {
      found = {reinterpret_cast<const uint8_t*>(headers), static_cast<unsigned>(count),
               headers - header.p_vaddr};
      return true;
    }
  }
  return false;
}

bool Find(const ProgramHeaders& in, uint32_t type, uintptr_t address, ElfW(Phdr)& found) {
  for (unsigned i = 0; i < in.count; ++i) {
    std::memcpy(&found, in.headers + i * sizeof(ElfW(Phdr)), sizeof(found));
    if (found.p_type != type) continue;
    if (type != PT_LOAD) return true;
    const uintptr_t from = in.bias + found.p_vaddr;
    if ((found.p_flags & PF_R) != 0 && address >= from && address - from < found.p_filesz) return true;
  }
  return false;
}

// The program's headers, taken once when the rule table is made (before any
// walk: until then the program is read as a library would be).
ProgramHeaders program_headers;
uintptr_t program_eh_frame_hdr = 0;

void TakeProgramHeaders() {
  ElfW(Phdr) frame_header;
  if (FromKernel(program_headers) && Find(program_headers, PT_GNU_EH_FRAME, 0, frame_header))
    program_eh_frame_hdr = program_headers.bias + frame_header.p_vaddr;
}

bool SectionsOf(const dl_find_object& object, Bytes& header, Bytes& region) {
  const auto eh_frame_hdr = reinterpret_cast<uintptr_t>(object.dlfo_eh_frame);
  ProgramHeaders headers;
  ElfW(Phdr) frame_header, segment;
  const bool program = program_eh_frame_hdr != 0 && eh_frame_hdr == program_eh_frame_hdr;
  if (program) {
    headers = program_headers;
    Find(headers, PT_GNU_EH_FRAME, 0, frame_header);
  } else {
    if (!FromFirstPage(object, headers) || !Find(headers, PT_GNU_EH_FRAME, 0, frame_header) ||
        frame_header.p_vaddr > eh_frame_hdr)
      return false;
    headers.bias = eh_frame_hdr - frame_header.p_vaddr;
  }
  if (!Find(headers, PT_LOAD, eh_frame_hdr, segment)) return false;
  const uintptr_t from = headers.bias + segment.p_vaddr, to = from + segment.p_filesz;
  if (to < from || frame_header.p_memsz > to - eh_frame_hdr) return false;
  if (!program && (from < reinterpret_cast<uintptr_t>(object.dlfo_map_start) ||
                   to > reinterpret_cast<uintptr_t>(object.dlfo_map_end)))
    return false;
  header = {reinterpret_cast<const uint8_t*>(eh_frame_hdr),
            reinterpret_cast<const uint8_t*>(eh_frame_hdr + frame_header.p_memsz)};
  region = {reinterpret_cast<const uint8_t*>(from), reinterpret_cast<const uint8_t*>(to)};
  return true;
}

}  // namespace

Rule RuleFromUnwindTables(uintptr_t address) noexcept {
  Rule cannot;
  cannot.kind = Rule::kCannot;
  dl_find_object object;
  if (_dl_find_object(reinterpret_cast<void*>(address), &object) != 0 ||
      object.dlfo_eh_frame == nullptr)
    return cannot;
  Bytes header, region;
  if (!SectionsOf(object, header, region)) return cannot;
  return RuleFromSections(header, region, address);
}

namespace {

// The process-wide table: open addressing, insert only. A key is claimed with
// a compare-and-swap and its rule published with a release store; a reader
// that finds the key with no rule yet works the rule out itself (it is a pure
// function of the address, so two threads that do agree). It grows as the
// address cache does: a larger table is built beside the current one and
// published, and the outgrown one stays mapped for the walks that still read
// it.
struct Entry {
  std::atomic<uintptr_t> key;  // 0 (free), kBuried, or the address
  std::atomic<uint64_t> rule;  // 0 until published
  // 0 for a rule that holds for the life of the table; else the loader
  // generation at which the rule was read, and it holds while the loader has
  // added and removed nothing since.
  std::atomic<uint64_t> generation;
};
// A stale entry's key: never reused, passed over by lookups.
constexpr uintptr_t kBuried = 1;

struct Table {
  Entry* entries;
  size_t mask;
  unsigned shift;
  std::atomic<size_t> used{0};
  Table* outgrown = nullptr;
};

constexpr size_t kFirstCapacity = size_t{1} << 13;  // 192 KiB, made real page by page as used
constexpr size_t kMaxCapacity = size_t{1} << 20;    // 24 MiB
constexpr size_t kProbes = 16;

std::atomic<Table*> table{nullptr};
std::atomic_flag growing;
// The object that holds this code, and so the table: its rules may be kept
// even when it was opened with dlopen, since they go with it.
uintptr_t own_start = 0, own_end = 0;

size_t SlotOf(uintptr_t key, unsigned shift) { return (uint64_t{key} * 0x9e3779b97f4a7c15ull) >> shift; }

Table* NewTable(size_t capacity) {
  void* memory = mmap(nullptr, capacity * sizeof(Entry), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  // Not freed: a table lives as long as the process.
  void* record = mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
  if (record == MAP_FAILED) {
    munmap(memory, capacity * sizeof(Entry));
    return nullptr;
  }
  auto* made = new (record) Table;
  made->entries = static_cast<Entry*>(memory);
  made->mask = capacity - 1;
  made->shift = 64 - static_cast<unsigned>(__builtin_ctzll(capacity));
  return made;
}

Table* Current() {
  Table* current = table.load(std::memory_order_acquire);
  if (current != nullptr) return current;
  static Table* const first = [] {
    Table* made = NewTable(kFirstCapacity);
    TakeProgramHeaders();
    dl_find_object own;
    if (_dl_find_object(reinterpret_cast<void*>(&RuleFromUnwindTables), &own) == 0) {
      own_start = reinterpret_cast<uintptr_t>(own.dlfo_map_start);
      own_end = reinterpret_cast<uintptr_t>(own.dlfo_map_end);
    }
    // A child forked while another thread grew the table would never grow it.
    pthread_atfork(nullptr, nullptr, [] { growing.clear(); });
    walk_memo::Prepare();  // a walk without the unwinder's set-up, in tests and benchmarks
    table.store(made, std::memory_order_release);
    return made;
  }();
  return first;
}

bool Publish(Table& into, uintptr_t key, uint64_t rule, uint64_t generation) {
  size_t slot = SlotOf(key, into.shift);
  for (size_t probe = 0; probe < kProbes; ++probe, slot = (slot + 1) & into.mask) {
    Entry& entry = into.entries[slot];
    uintptr_t held = entry.key.load(std::memory_order_relaxed);
    if (held == 0 && entry.key.compare_exchange_strong(held, key, std::memory_order_relaxed)) {
      entry.generation.store(generation, std::memory_order_relaxed);
      entry.rule.store(rule, std::memory_order_release);
      into.used.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    if (held == key) return true;  // another thread's, or about to be
  }
  return false;
}

void Grow(Table* outgrown) {
  if (outgrown->mask + 1 >= kMaxCapacity) return;
  if (growing.test_and_set(std::memory_order_acquire)) return;
  if (table.load(std::memory_order_acquire) == outgrown) {
    if (Table* bigger = NewTable((outgrown->mask + 1) * 2)) {
      // Rules published into the old table after they were copied are worked
      // out again on their next miss.
      for (size_t i = 0; i <= outgrown->mask; ++i) {
        const Entry& entry = outgrown->entries[i];
        const uintptr_t key = entry.key.load(std::memory_order_relaxed);
        const uint64_t rule = entry.rule.load(std::memory_order_acquire);
        if (key > kBuried && rule != 0)
          Publish(*bigger, key, rule, entry.generation.load(std::memory_order_relaxed));
      }
      bigger->outgrown = outgrown;
      table.store(bigger, std::memory_order_release);
    }
  }
  growing.clear(std::memory_order_release);
}

// Without the loader's counters every generation differs from the last.
constexpr uint64_t kGenerationUnknown = uint64_t{1} << 63;

// The rule for address: from the table, else from the unwind tables and then
// into the table. The rule of an object that can never be unloaded, or of the
// one that holds the table, holds as long as the table; that of an object
// opened with dlopen holds only while the loader has added and removed
// nothing since it was read: the object may be gone, and another one at its
// addresses. Such an entry, once stale, is buried and a fresh one published.
// How long a rule holds, for the walk memo: for good, while the loader's
// generation is the one the walk saw, or not known (nothing kept past it).
enum class Holds : uint8_t { kForGood, kThisGeneration, kUnknown };

Rule RuleFor(Table* rules, uintptr_t address, WalkGeneration& loader, Holds& holds) {
  holds = Holds::kForGood;
  if (rules != nullptr) {
    size_t slot = SlotOf(address, rules->shift);
    for (size_t probe = 0; probe < kProbes; ++probe, slot = (slot + 1) & rules->mask) {
      Entry& entry = rules->entries[slot];
      uintptr_t key = entry.key.load(std::memory_order_relaxed);
      if (key == address) {
        const uint64_t rule = entry.rule.load(std::memory_order_acquire);
        if (rule == 0) break;  // being published
        const uint64_t generation = entry.generation.load(std::memory_order_relaxed);
        if (generation == 0) return Rule::Unpack(rule);
        if (generation == loader.Now()) {
          holds = Holds::kThisGeneration;
          return Rule::Unpack(rule);
        }
        entry.key.compare_exchange_strong(key, kBuried, std::memory_order_relaxed);
        continue;
      }
      if (key == 0) break;
    }
  }
  uint64_t generation = 0;
  if (!(address >= own_start && address < own_end) && !CodeStaysMapped(address)) {
    generation = loader.Now();  // before the tables are read
    if ((generation & kGenerationUnknown) != 0) {
      holds = Holds::kUnknown;
      return RuleFromUnwindTables(address);
    }
    holds = Holds::kThisGeneration;
  }
  const Rule rule = RuleFromUnwindTables(address);
  if (rules != nullptr) {
    if (!Publish(*rules, address, rule.Pack(), generation) ||
        rules->used.load(std::memory_order_relaxed) > (rules->mask + 1) / 2)
      Grow(rules);
  }
  return rule;
}

// Stack words of other frames, which AddressSanitizer may count as outside
// any object of this one.
[[gnu::always_inline, gnu::no_sanitize_address]] inline uintptr_t Load(uintptr_t address) {
  return *reinterpret_cast<const uintptr_t*>(address);
}

// Where a signal handler returns to, the kernel's frame begins: the handler's
// CFA is the ucontext that holds the interrupted registers.
constexpr size_t kSavedRegistersEnd =
    offsetof(ucontext_t, uc_mcontext.gregs) + static_cast<size_t>(std::max({REG_RIP, REG_RSP, REG_RBP}) + 1) * 8;
[[gnu::always_inline, gnu::no_sanitize_address]] inline uintptr_t Saved(uintptr_t context, int reg) {
  return Load(context + offsetof(ucontext_t, uc_mcontext.gregs) + static_cast<size_t>(reg) * 8);
}

// A walk's use of its thread's memo (walk_memo.h): the replay of the kept
// walk that holds longest from where this one starts, then every step this
// walk takes kept, until it leaves what can be kept.
class Kept {
 public:
  Kept(const stack_bounds::StackRange& stack, uintptr_t sp, uintptr_t fp,
       const walk_memo::Claimed& claimed) noexcept
      : start_sp_(sp), start_fp_(fp) {
    if (!stack.own()) return;
    memo_ = claimed.get();
    top_ = stack_bounds::own_stack.high;
  }
  ~Kept() { walk_memo::Count(replayed_, kept_); }
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;

  // The return addresses replayed into out, and the registers after the
  // last of them; whole() then says whether that is the whole walk.
  size_t Replay(uintptr_t* out, size_t capacity, WalkGeneration& loader, uintptr_t& address,
                uintptr_t& sp, uintptr_t& fp) noexcept;
  bool whole() const noexcept { return whole_; }

  // One more step taken by the rules, from the frame pointer or not; its
  // rule held as holds says.
  void Keep(uintptr_t pc, uintptr_t sp, uintptr_t fp, uintptr_t fp_slot, bool from_frame_pointer,
            Holds holds, WalkGeneration& loader) noexcept {
    if (into_ == nullptr) return;
    if (holds == Holds::kUnknown || into_->steps == walk_memo::kSteps || sp > top_ ||
        (fp_slot != 0 && fp_slot > top_ - 8)) {
      into_ = nullptr;
      return;
    }
    if (holds == Holds::kThisGeneration && !into_->bound) {
      into_->bound = true;
      into_->generation = loader.Now();
    }
    into_->step[into_->steps++] = {pc, sp, fp,
                                   fp_slot | (from_frame_pointer ? walk_memo::kFromFramePointer : 0)};
    ++kept_;
  }
  // The walk ended by its own rules after the steps kept.
  void End() noexcept {
    if (into_ != nullptr) into_->ended = true;
  }
  // What follows is not kept.
  void Stop() noexcept { into_ = nullptr; }

 private:
  // How many of walk's first steps (at most limit) still hold, their return
  // addresses written to out, and the frame pointer's value after them. A
  // word must lie above the frame before and below the top of the stack
  // before it is read.
  [[gnu::no_sanitize_address]] uint32_t Holding(const walk_memo::Walk& walk, size_t limit,
                                                uintptr_t* __restrict out,
                                                uintptr_t& fp_after) const noexcept {
    if (limit > walk.steps) limit = walk.steps;
    const walk_memo::Step* __restrict const steps = walk.step;
    const uintptr_t last_word = top_ - 8;
    uintptr_t below = start_sp_, fp = start_fp_;
    bool fp_as_kept = fp == walk.fp;
    size_t i = 0;
    for (; i < limit; ++i) {
      const walk_memo::Step& step = steps[i];
      const bool from_frame_pointer = (step.fp_slot & walk_memo::kFromFramePointer) != 0;
      if (from_frame_pointer && !fp_as_kept) break;
      const uintptr_t fp_slot = step.fp_slot & ~walk_memo::kFromFramePointer;
      const uintptr_t return_slot = step.sp - 8;
      // Unsigned: a word below `below` wraps past the top.
      if (return_slot - below > last_word - below || Load(return_slot) != step.pc) break;
      if (fp_slot != 0) {
        if (fp_slot - below > last_word - below) break;
        fp = Load(fp_slot);
        fp_as_kept = fp == step.fp;
      }
      out[i] = step.pc;
      below = step.sp;
    }
    fp_after = fp;
    return static_cast<uint32_t>(i);
  }

  [[gnu::no_sanitize_address]] void Retrace(uint32_t held) noexcept;

  walk_memo::Memo* memo_ = nullptr;
  walk_memo::Walk* into_ = nullptr;
  const uintptr_t start_sp_, start_fp_;
  uintptr_t top_ = 0;
  size_t replayed_ = 0, kept_ = 0;
  bool whole_ = false;
};

size_t Kept::Replay(uintptr_t* out, size_t capacity, WalkGeneration& loader, uintptr_t& address,
                    uintptr_t& sp, uintptr_t& fp) noexcept {
  if (memo_ == nullptr || capacity == 0) return 0;
  walk_memo::Memo& memo = *memo_;
  walk_memo::Walk* best = nullptr;
  uint32_t held = 0;
  uintptr_t held_fp = start_fp_;
  for (walk_memo::Walk& walk : memo.walks) {
    if (walk.sp != start_sp_) continue;
    if (walk.bound && walk.generation != loader.Now()) {
      walk.sp = 0;  // its rules may be gone with their library
      walk.used = 0;
      continue;
    }
    // What any kept walk holds is where this walk goes, so the addresses
    // that two of them write agree as far as both hold. Paths that start
    // alike (at one depth under one caller) part a few steps in; one that
    // holds to its end is the answer.
    uintptr_t holding_fp;
    const uint32_t holding = Holding(walk, capacity, out, holding_fp);
    if (best == nullptr || holding > held) {
      best = &walk;
      held = holding;
      held_fp = holding_fp;
      if (held == capacity || (held == walk.steps && walk.ended)) break;
    }
  }
  const uint64_t now = ++memo.clock;
  if (best != nullptr) {
    best->used = now;
    if (held != 0) {
      const walk_memo::Step& last = best->step[held - 1];
      address = last.pc - 1;
      sp = last.sp;
      fp = held_fp;
    }
    replayed_ = held;
    if (held == capacity || (held == best->steps && best->ended)) {
      whole_ = true;
      return held;
    }
    if (held == best->steps) {  // it goes on from where best was cut short
      into_ = best;
      Retrace(held);
      return held;
    }
  }
  // The rest is walked, and kept with what held in place of the walk least
  // recently used (never best, which still serves the path it was).
  walk_memo::Walk* oldest = nullptr;
  for (walk_memo::Walk& walk : memo.walks)
    if (&walk != best && (oldest == nullptr || walk.used < oldest->used)) oldest = &walk;
  into_ = oldest;
  into_->sp = start_sp_;
  into_->fp = start_fp_;
  into_->ended = false;
  into_->bound = held != 0 && best->bound;
  into_->generation = held != 0 ? best->generation : 0;
  into_->used = now;
  for (uint32_t i = 0; i < held; ++i) into_->step[i] = best->step[i];
  into_->steps = held;
  Retrace(held);
  return held;
}

// The steps that held are this walk's now, and what it goes on to keep was
// worked out from its own frame pointer, which may differ from the kept
// walk's where no step looked at it: so they keep this walk's values, and
// only the kept record of this very walk carries its later steps.
[[gnu::no_sanitize_address]] void Kept::Retrace(uint32_t held) noexcept {
  into_->fp = start_fp_;
  uintptr_t fp = start_fp_;
  for (uint32_t i = 0; i < held; ++i) {
    walk_memo::Step& step = into_->step[i];
    const uintptr_t fp_slot = step.fp_slot & ~walk_memo::kFromFramePointer;
    if (fp_slot != 0) fp = Load(fp_slot);
    step.fp = fp;
  }
}

}  // namespace

// The frame's own registers are taken where the walk starts, so the first
// rule is the one for that very instruction, as it is for the instruction a
// signal interrupted; every other one is for the instruction before a return
// address (the call), so that a call that ends its function is not taken for
// the start of the next one. Each stack word is read only once the stack's
// range says it can be; a frame address that is not above the frame before
// it, or a word that cannot be read, ends the walk.
[[gnu::noinline, gnu::no_sanitize_address]] size_t WalkWithFrameRules(
    uintptr_t* out, size_t capacity, WalkGeneration& loader, const walk_memo::Claimed& claimed) noexcept {
  uintptr_t pc, sp, fp;
  asm volatile(
      "lea 0(%%rip), %0\n\t"
      "mov %%rsp, %1\n\t"
      "mov %%rbp, %2"
      : "=r"(pc), "=r"(sp), "=r"(fp));
  Table* const rules = Current();
  stack_bounds::StackRange stack(sp);
  uintptr_t address = pc;
  Kept kept(stack, sp, fp, claimed);
  size_t count = kept.Replay(out, capacity, loader, address, sp, fp);
  if (kept.whole()) return count;
  while (count < capacity) {
    Holds holds;
    const Rule rule = RuleFor(rules, address, loader, holds);
    uintptr_t next_pc, next_sp, next_fp = fp, fp_slot = 0;
    bool interrupted = false, from_frame_pointer = false;
    if (rule.kind == Rule::kOutermost) {
      kept.End();
      break;
    } else if (rule.kind == Rule::kFollow) {
      from_frame_pointer = rule.cfa_from_frame_pointer;
      const uintptr_t cfa = (from_frame_pointer ? fp : sp) + static_cast<intptr_t>(rule.cfa_offset);
      if (cfa <= sp || (cfa & 7) != 0) {
        kept.End();
        break;
      }
      if (!stack.Check(cfa - 8, 8)) break;
      next_pc = Load(cfa - 8);
      if (rule.frame_pointer_offset != 0) {
        const uintptr_t slot = cfa + rule.frame_pointer_offset;
        if (slot < sp) {
          kept.End();
          break;
        }
        if (!stack.Check(slot, 8)) break;
        next_fp = Load(slot);
        fp_slot = slot;
      }
      next_sp = cfa;
    } else if (rule.kind == Rule::kSignal) {
      kept.Stop();
      if ((sp & 7) != 0 || !stack.Check(sp, kSavedRegistersEnd)) break;
      next_pc = Saved(sp, REG_RIP);
      next_sp = Saved(sp, REG_RSP);
      next_fp = Saved(sp, REG_RBP);
      interrupted = true;
    } else {
      // No unwind table covers this code (or none this walker follows): the
      // frame pointer's chain, where the code keeps one.
      if (fp < sp || (fp & 7) != 0) {
        kept.End();
        break;
      }
      if (!stack.Check(fp, 16)) break;
      next_fp = Load(fp);
      next_pc = Load(fp + 8);
      next_sp = fp + 16;
      fp_slot = fp;
      from_frame_pointer = true;
    }
    if (next_pc == 0) {
      kept.End();
      break;
    }
    out[count++] = next_pc;
    if (!interrupted) kept.Keep(next_pc, next_sp, next_fp, fp_slot, from_frame_pointer, holds, loader);
    address = interrupted ? next_pc : next_pc - 1;
    sp = next_sp;
    fp = next_fp;
    if (interrupted) stack.MoveTo(sp);
  }
  return count;
}

size_t CachedRules() noexcept {
  const Table* current = table.load(std::memory_order_acquire);
  return current != nullptr ? current->used.load(std::memory_order_relaxed) : 0;
}

size_t RuleCapacity() noexcept {
  const Table* current = table.load(std::memory_order_acquire);
  return current != nullptr ? current->mask + 1 : 0;
}

}  // namespace unwindstack::internal::frame_rules

#endif  // defined(__x86_64__)
