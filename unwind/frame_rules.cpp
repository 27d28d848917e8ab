// See frame_rules.h. The unwind tables are read as the loader mapped them:
// .eh_frame_hdr's sorted table finds the entry (FDE) of the function, and its
// call frame instructions, after those of its common entry (CIE), are run up
// to the address to get the row that covers it. Only what a walk of return
// addresses needs is kept: the CFA, the return address, the frame pointer.
#include "frame_rules.h"

#if defined(__x86_64__)

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "symbolizer.h"

namespace unwindstack::internal::frame_rules {
namespace {

// DWARF register numbers on x86_64.
constexpr uint64_t kFramePointer = 6;  // rbp
constexpr uint64_t kStackPointer = 7;  // rsp
constexpr uint64_t kReturnAddress = 16;

// Pointer encodings (DW_EH_PE_*).
constexpr uint8_t kOmit = 0xff;
constexpr uint8_t kAbsolute = 0x00;
constexpr uint8_t kUleb = 0x01;
constexpr uint8_t kUdata2 = 0x02;
constexpr uint8_t kUdata4 = 0x03;
constexpr uint8_t kUdata8 = 0x04;
constexpr uint8_t kSleb = 0x09;
constexpr uint8_t kSdata2 = 0x0a;
constexpr uint8_t kSdata4 = 0x0b;
constexpr uint8_t kSdata8 = 0x0c;
constexpr uint8_t kPcRelative = 0x10;
constexpr uint8_t kDataRelative = 0x30;
constexpr uint8_t kIndirect = 0x80;

// Reads one entry's bytes; every read checks the end, and a failed one
// leaves ok false and reads as zero from then on.
class Reader {
 public:
  Reader(const uint8_t* at, const uint8_t* end) : at_(at), end_(end) {}

  bool ok() const noexcept { return ok_; }
  const uint8_t* at() const noexcept { return at_; }
  bool done() const noexcept { return !ok_ || at_ >= end_; }

  template <typename T>
  T Fixed() noexcept {
    T value{};
    if (!Have(sizeof(T))) return value;
    std::memcpy(&value, at_, sizeof(T));
    at_ += sizeof(T);
    return value;
  }
  uint8_t Byte() noexcept { return Fixed<uint8_t>(); }

  uint64_t Uleb() noexcept {
    uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (!Have(1)) return 0;
      const uint8_t byte = *at_++;
      if (shift < 64) value |= uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) return value;
    }
  }
  int64_t Sleb() noexcept {
    uint64_t value = 0;
    unsigned shift = 0;
    uint8_t byte = 0;
    do {
      if (!Have(1)) return 0;
      byte = *at_++;
      if (shift < 64) value |= uint64_t{byte & 0x7fu} << shift;
      shift += 7;
    } while ((byte & 0x80) != 0);
    if (shift < 64 && (byte & 0x40) != 0) value |= ~uint64_t{0} << shift;
    return static_cast<int64_t>(value);
  }

  // A pointer in the given encoding; data_base is what data-relative values
  // count from (.eh_frame_hdr's start, where that is the rule).
  uint64_t Encoded(uint8_t encoding, uint64_t data_base = 0) noexcept {
    if (encoding == kOmit) return 0;
    const auto field = reinterpret_cast<uint64_t>(at_);
    uint64_t value = 0;
    switch (encoding & 0x0f) {
      case kAbsolute: value = Fixed<uint64_t>(); break;
      case kUleb: value = Uleb(); break;
      case kUdata2: value = Fixed<uint16_t>(); break;
      case kUdata4: value = Fixed<uint32_t>(); break;
      case kUdata8: value = Fixed<uint64_t>(); break;
      case kSleb: value = static_cast<uint64_t>(Sleb()); break;
      case kSdata2: value = static_cast<uint64_t>(int64_t{Fixed<int16_t>()}); break;
      case kSdata4: value = static_cast<uint64_t>(int64_t{Fixed<int32_t>()}); break;
      case kSdata8: value = Fixed<uint64_t>(); break;
      default: ok_ = false; return 0;
    }
    switch (encoding & 0x70) {
      case 0: break;
      case kPcRelative: value += field; break;
      case kDataRelative:
        if (data_base == 0) ok_ = false;
        value += data_base;
        break;
      default: ok_ = false; return 0;  // text- and function-relative: not used on x86_64
    }
    // Only a personality routine is indirect, and it is skipped, never read.
    return value;
  }

  void Skip(uint64_t bytes) noexcept {
    if (Have(bytes)) at_ += bytes;
  }

 private:
  bool Have(uint64_t bytes) noexcept {
    if (ok_ && static_cast<uint64_t>(end_ - at_) >= bytes) return true;
    ok_ = false;
    return false;
  }

  const uint8_t* at_;
  const uint8_t* end_;
  bool ok_ = true;
};

// Where one .eh_frame record's content starts and ends (after its length),
// and whether its length makes sense.
bool RecordBounds(const uint8_t* record, const uint8_t*& content, const uint8_t*& end) {
  uint32_t length32;
  std::memcpy(&length32, record, sizeof(length32));
  uint64_t length = length32;
  content = record + 4;
  if (length32 == 0xffffffffu) {
    std::memcpy(&length, record + 4, sizeof(length));
    content = record + 12;
  }
  if (length == 0 || length > (uint64_t{1} << 30)) return false;
  end = content + length;
  return true;
}

// One register's rule, for the two registers that matter here.
struct RegisterRule {
  enum Kind : uint8_t { kSame, kUndefined, kSaved, kOther } kind = kSame;
  int64_t offset = 0;  // saved at CFA + offset
};

struct Row {
  uint64_t cfa_register = kStackPointer;
  int64_t cfa_offset = 8;
  bool cfa_expression = false;
  bool stack_pointer_rule = false;  // the caller's stack pointer is given by a rule: not the CFA
  RegisterRule frame_pointer;
  RegisterRule return_address{RegisterRule::kOther, 0};
};

struct Cie {
  uint64_t code_alignment = 1;
  int64_t data_alignment = -8;
  uint64_t return_register = kReturnAddress;
  uint8_t fde_encoding = kAbsolute;
  bool has_augmentation_data = false;
  bool signal_frame = false;
  const uint8_t* instructions = nullptr;
  const uint8_t* end = nullptr;
};

bool ParseCie(const uint8_t* record, Cie& cie) {
  const uint8_t* content;
  const uint8_t* end;
  if (!RecordBounds(record, content, end)) return false;
  Reader in(content, end);
  if (in.Fixed<uint32_t>() != 0) return false;  // a CIE's id in .eh_frame
  const uint8_t version = in.Byte();
  if (version != 1 && version != 3) return false;
  const char* augmentation = reinterpret_cast<const char*>(in.at());
  const size_t augmentation_length = strnlen(augmentation, static_cast<size_t>(end - in.at()));
  in.Skip(augmentation_length + 1);
  cie.code_alignment = in.Uleb();
  cie.data_alignment = in.Sleb();
  cie.return_register = version == 1 ? in.Byte() : in.Uleb();
  if (augmentation_length > 0 && augmentation[0] == 'z') {
    cie.has_augmentation_data = true;
    const uint64_t data_length = in.Uleb();
    const uint8_t* data_end = in.at() + data_length;
    for (size_t i = 1; i < augmentation_length && in.ok(); ++i) {
      switch (augmentation[i]) {
        case 'R': cie.fde_encoding = in.Byte(); break;
        case 'P': in.Encoded(static_cast<uint8_t>(in.Byte() & ~kIndirect)); break;
        case 'L': in.Byte(); break;
        case 'S': cie.signal_frame = true; break;
        default: i = augmentation_length; break;  // unknown: the length lets us pass it
      }
    }
    if (!in.ok() || data_end > end) return false;
    in = Reader(data_end, end);
  } else if (augmentation_length > 0) {
    return false;  // an augmentation without its length cannot be passed over
  }
  if (!in.ok()) return false;
  cie.instructions = in.at();
  cie.end = end;
  return true;
}

// Runs call frame instructions into row, stopping before the first row that
// starts past address. initial is the CIE's row (for DW_CFA_restore).
bool Run(Reader in, const Cie& cie, uint64_t location, uint64_t address, const Row* initial,
         Row& row) {
  constexpr int kStates = 8;
  Row remembered[kStates];
  int depth = 0;
  auto advance = [&](uint64_t delta) {
    location += delta * cie.code_alignment;
    return location <= address;
  };
  auto set = [&](uint64_t reg, RegisterRule rule) {
    if (reg == kFramePointer) row.frame_pointer = rule;
    else if (reg == cie.return_register) row.return_address = rule;
    else if (reg == kStackPointer) row.stack_pointer_rule = rule.kind != RegisterRule::kSame;
  };
  auto restore = [&](uint64_t reg) {
    if (initial == nullptr) return false;
    if (reg == kFramePointer) row.frame_pointer = initial->frame_pointer;
    else if (reg == cie.return_register) row.return_address = initial->return_address;
    else if (reg == kStackPointer) row.stack_pointer_rule = initial->stack_pointer_rule;
    return true;
  };
  while (!in.done()) {
    const uint8_t op = in.Byte();
    const uint8_t operand = op & 0x3f;
    switch (op >> 6) {
      case 1:  // DW_CFA_advance_loc
        if (!advance(operand)) return true;
        continue;
      case 2:  // DW_CFA_offset
        set(operand, {RegisterRule::kSaved, static_cast<int64_t>(in.Uleb()) * cie.data_alignment});
        continue;
      case 3:  // DW_CFA_restore
        if (!restore(operand)) return false;
        continue;
      default: break;
    }
    switch (op) {
      case 0x00: break;  // DW_CFA_nop
      case 0x01: {       // DW_CFA_set_loc
        const uint64_t to = in.Encoded(cie.fde_encoding);
        if (to > address) return in.ok();
        location = to;
        break;
      }
      case 0x02: if (!advance(in.Byte())) return in.ok(); break;
      case 0x03: if (!advance(in.Fixed<uint16_t>())) return in.ok(); break;
      case 0x04: if (!advance(in.Fixed<uint32_t>())) return in.ok(); break;
      case 0x05: {  // DW_CFA_offset_extended
        const uint64_t reg = in.Uleb();
        set(reg, {RegisterRule::kSaved, static_cast<int64_t>(in.Uleb()) * cie.data_alignment});
        break;
      }
      case 0x06: if (!restore(in.Uleb())) return false; break;  // DW_CFA_restore_extended
      case 0x07: set(in.Uleb(), {RegisterRule::kUndefined, 0}); break;
      case 0x08: set(in.Uleb(), {RegisterRule::kSame, 0}); break;
      case 0x09: {  // DW_CFA_register: kept in another register, which is not followed
        const uint64_t reg = in.Uleb();
        in.Uleb();
        set(reg, {RegisterRule::kOther, 0});
        break;
      }
      case 0x0a:  // DW_CFA_remember_state
        if (depth == kStates) return false;
        remembered[depth++] = row;
        break;
      case 0x0b:  // DW_CFA_restore_state: the CFA's rule comes back too, as compilers expect
        if (depth == 0) return false;
        row = remembered[--depth];
        break;
      case 0x0c:  // DW_CFA_def_cfa
        row.cfa_register = in.Uleb();
        row.cfa_offset = static_cast<int64_t>(in.Uleb());
        row.cfa_expression = false;
        break;
      case 0x0d: row.cfa_register = in.Uleb(); break;
      case 0x0e: row.cfa_offset = static_cast<int64_t>(in.Uleb()); break;
      case 0x0f:  // DW_CFA_def_cfa_expression
        row.cfa_expression = true;
        in.Skip(in.Uleb());
        break;
      case 0x10:    // DW_CFA_expression
      case 0x16: {  // DW_CFA_val_expression
        const uint64_t reg = in.Uleb();
        in.Skip(in.Uleb());
        set(reg, {RegisterRule::kOther, 0});
        break;
      }
      case 0x11: {  // DW_CFA_offset_extended_sf
        const uint64_t reg = in.Uleb();
        set(reg, {RegisterRule::kSaved, in.Sleb() * cie.data_alignment});
        break;
      }
      case 0x12:  // DW_CFA_def_cfa_sf
        row.cfa_register = in.Uleb();
        row.cfa_offset = in.Sleb() * cie.data_alignment;
        row.cfa_expression = false;
        break;
      case 0x13: row.cfa_offset = in.Sleb() * cie.data_alignment; break;
      case 0x14:    // DW_CFA_val_offset
      case 0x15: {  // DW_CFA_val_offset_sf
        const uint64_t reg = in.Uleb();
        if (op == 0x14) in.Uleb(); else in.Sleb();
        set(reg, {RegisterRule::kOther, 0});
        break;
      }
      case 0x2e: in.Uleb(); break;  // DW_CFA_GNU_args_size
      case 0x2f: {                  // DW_CFA_GNU_negative_offset_extended
        const uint64_t reg = in.Uleb();
        set(reg, {RegisterRule::kSaved, -static_cast<int64_t>(in.Uleb()) * cie.data_alignment});
        break;
      }
      default: return false;
    }
  }
  return in.ok();
}

Rule FromRow(const Row& row) {
  Rule rule;
  rule.kind = Rule::kCannot;
  if (row.return_address.kind == RegisterRule::kUndefined) {
    rule.kind = Rule::kOutermost;
    return rule;
  }
  if (row.cfa_expression || row.stack_pointer_rule) return rule;
  if (row.cfa_register != kStackPointer && row.cfa_register != kFramePointer) return rule;
  if (row.cfa_offset < INT32_MIN || row.cfa_offset > INT32_MAX) return rule;
  if (row.return_address.kind != RegisterRule::kSaved || row.return_address.offset != -8) return rule;
  if (row.frame_pointer.kind == RegisterRule::kSaved) {
    if (row.frame_pointer.offset == 0 || row.frame_pointer.offset < INT16_MIN ||
        row.frame_pointer.offset > INT16_MAX)
      return rule;
    rule.frame_pointer_offset = static_cast<int16_t>(row.frame_pointer.offset);
  } else if (row.frame_pointer.kind != RegisterRule::kSame) {
    return rule;
  }
  rule.kind = Rule::kFollow;
  rule.cfa_from_frame_pointer = row.cfa_register == kFramePointer;
  rule.cfa_offset = static_cast<int32_t>(row.cfa_offset);
  return rule;
}

// The FDE that covers address in an object's .eh_frame_hdr, or null.
const uint8_t* FindFde(const uint8_t* header, uintptr_t address) {
  if (header[0] != 1) return nullptr;
  const uint8_t frame_encoding = header[1], count_encoding = header[2], table_encoding = header[3];
  // The sorted table is what makes the search quick; without it (or in
  // another layout than the usual one) the general walker does the job.
  if (table_encoding != (kDataRelative | kSdata4) || count_encoding == kOmit) return nullptr;
  const auto base = reinterpret_cast<uint64_t>(header);
  Reader in(header + 4, header + 4 + 32);
  in.Encoded(frame_encoding, base);
  const uint64_t count = in.Encoded(count_encoding, base);
  if (!in.ok() || count == 0) return nullptr;
  struct Pair {
    int32_t start, fde;
  };
  const auto* table = reinterpret_cast<const Pair*>(in.at());
  const int64_t wanted = static_cast<int64_t>(address - base);
  // The last entry starting at or below address.
  size_t low = 0, high = count;
  while (high - low > 1) {
    const size_t middle = low + (high - low) / 2;
    if (table[middle].start <= wanted) low = middle;
    else high = middle;
  }
  if (table[low].start > wanted) return nullptr;
  return header + table[low].fde;
}

}  // namespace

Rule RuleFromEntries(const uint8_t* cie_record, const uint8_t* fde, uintptr_t address) noexcept {
  Rule cannot;
  cannot.kind = Rule::kCannot;
  Cie cie;
  if (!ParseCie(cie_record, cie) || cie.signal_frame) return cannot;
  const uint8_t* content;
  const uint8_t* end;
  if (!RecordBounds(fde, content, end)) return cannot;
  Reader in(content + 4, end);  // past the CIE pointer
  const uint64_t start = in.Encoded(cie.fde_encoding);
  const uint64_t range = in.Encoded(cie.fde_encoding & 0x0f);
  if (!in.ok() || address < start || address - start >= range) return cannot;
  if (cie.has_augmentation_data) in.Skip(in.Uleb());
  if (!in.ok()) return cannot;
  Row initial;
  if (!Run(Reader(cie.instructions, cie.end), cie, start, ~uint64_t{0}, nullptr, initial))
    return cannot;
  Row row = initial;
  if (!Run(in, cie, start, address, &initial, row)) return cannot;
  return FromRow(row);
}

Rule RuleFromUnwindTables(uintptr_t address) noexcept {
  Rule cannot;
  cannot.kind = Rule::kCannot;
  dl_find_object object;
  if (_dl_find_object(reinterpret_cast<void*>(address), &object) != 0 ||
      object.dlfo_eh_frame == nullptr)
    return cannot;
  const uint8_t* fde = FindFde(static_cast<const uint8_t*>(object.dlfo_eh_frame), address);
  if (fde == nullptr) return cannot;
  int32_t cie_offset;
  std::memcpy(&cie_offset, fde + 4, sizeof(cie_offset));
  uint32_t length;
  std::memcpy(&length, fde, sizeof(length));
  if (length == 0xffffffffu || cie_offset == 0) return cannot;  // 64-bit records: never made here
  return RuleFromEntries(fde + 4 - cie_offset, fde, address);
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

constexpr size_t kFirstCapacity = size_t{1} << 13;  // 192 KiB, populated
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
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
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
    dl_find_object own;
    if (_dl_find_object(reinterpret_cast<void*>(&WalkWithFrameRules), &own) == 0) {
      own_start = reinterpret_cast<uintptr_t>(own.dlfo_map_start);
      own_end = reinterpret_cast<uintptr_t>(own.dlfo_map_end);
    }
    // A child forked while another thread grew the table would never grow it.
    pthread_atfork(nullptr, nullptr, [] { growing.clear(); });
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
Rule RuleFor(Table* rules, uintptr_t address, WalkGeneration& loader) {
  if (rules != nullptr) {
    size_t slot = SlotOf(address, rules->shift);
    for (size_t probe = 0; probe < kProbes; ++probe, slot = (slot + 1) & rules->mask) {
      Entry& entry = rules->entries[slot];
      uintptr_t key = entry.key.load(std::memory_order_relaxed);
      if (key == address) {
        const uint64_t rule = entry.rule.load(std::memory_order_acquire);
        if (rule == 0) break;  // being published
        const uint64_t generation = entry.generation.load(std::memory_order_relaxed);
        if (generation == 0 || generation == loader.Now()) return Rule::Unpack(rule);
        entry.key.compare_exchange_strong(key, kBuried, std::memory_order_relaxed);
        continue;
      }
      if (key == 0) break;
    }
  }
  uint64_t generation = 0;
  if (!(address >= own_start && address < own_end) && !CodeStaysMapped(address)) {
    generation = loader.Now();  // before the tables are read
    if ((generation & kGenerationUnknown) != 0) return RuleFromUnwindTables(address);
  }
  const Rule rule = RuleFromUnwindTables(address);
  if (rules != nullptr) {
    if (!Publish(*rules, address, rule.Pack(), generation) ||
        rules->used.load(std::memory_order_relaxed) > (rules->mask + 1) / 2)
      Grow(rules);
  }
  return rule;
}

}  // namespace

// The frame's own registers are taken where the walk starts, so the first
// rule is the one for that very instruction; every later one is for the
// instruction before a return address (the call), so that a call that ends
// its function is not taken for the start of the next one.
[[gnu::noinline, gnu::no_sanitize_address]] size_t WalkWithFrameRules(uintptr_t* out, size_t capacity,
                                                                      WalkGeneration& loader) noexcept {
  uintptr_t pc, sp, fp;
  asm volatile(
      "lea 0(%%rip), %0\n\t"
      "mov %%rsp, %1\n\t"
      "mov %%rbp, %2"
      : "=r"(pc), "=r"(sp), "=r"(fp));
  Table* const rules = Current();
  uintptr_t address = pc;
  size_t count = 0;
  while (count < capacity) {
    const Rule rule = RuleFor(rules, address, loader);
    if (rule.kind == Rule::kOutermost) break;
    if (rule.kind != Rule::kFollow) return kCannotWalk;
    const uintptr_t cfa = (rule.cfa_from_frame_pointer ? fp : sp) + static_cast<intptr_t>(rule.cfa_offset);
    // Each caller's frame lies above its callee's; anything else is a rule
    // that does not fit this stack, and nothing is read through it.
    if (cfa <= sp || (cfa & 7) != 0) return kCannotWalk;
    const uintptr_t return_address = *reinterpret_cast<const uintptr_t*>(cfa - 8);
    if (rule.frame_pointer_offset != 0)
      fp = *reinterpret_cast<const uintptr_t*>(cfa + rule.frame_pointer_offset);
    sp = cfa;
    if (return_address == 0) break;
    out[count++] = return_address;
    address = return_address - 1;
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
