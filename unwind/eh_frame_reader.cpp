// See eh_frame_reader.h. The sorted table of .eh_frame_hdr finds the entry
// (FDE) of the function, and its call frame instructions, after those of its
// common entry (CIE), are run up to the address to get the row that covers it.
// Only what a walk of return addresses needs is kept: the CFA, the return
// address, the frame pointer.
#include "eh_frame_reader.h"

#include <cstring>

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

// Reads one entry's bytes; every read checks the end, and the first one that
// fails leaves ok false for good: from then on every read gives zero, and
// nothing is read through a value taken from a failed reader.
class Reader {
 public:
  Reader(const uint8_t* at, const uint8_t* end) : at_(at), end_(end), ok_(at <= end) {}

  // What is left to read.
  uint64_t left() const noexcept { return ok_ ? static_cast<uint64_t>(end_ - at_) : 0; }
  void Fail() noexcept { ok_ = false; }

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

  // The next bytes as a reader of their own (an augmentation's data); this one
  // goes on after them.
  Reader Take(uint64_t bytes) noexcept {
    if (!Have(bytes)) return Reader(end_, end_, false);
    Reader part(at_, at_ + bytes);
    at_ += bytes;
    return part;
  }

 private:
  bool Have(uint64_t bytes) noexcept {
    if (ok_ && static_cast<uint64_t>(end_ - at_) >= bytes) return true;
    ok_ = false;
    return false;
  }

  Reader(const uint8_t* at, const uint8_t* end, bool ok) : at_(at), end_(end), ok_(ok) {}

  const uint8_t* at_;
  const uint8_t* end_;
  bool ok_;
};

// Where one .eh_frame record's content starts and ends (after its length):
// the record must start inside frames and end inside it too.
bool RecordAt(Bytes frames, const uint8_t* record, const uint8_t*& content, const uint8_t*& end) {
  if (record < frames.begin || record >= frames.end) return false;
  Reader in(record, frames.end);
  uint64_t length = in.Fixed<uint32_t>();
  if (length == 0xffffffffu) length = in.Fixed<uint64_t>();
  if (!in.ok() || length == 0 || length > in.left()) return false;
  content = in.at();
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

bool ParseCie(Bytes frames, const uint8_t* record, Cie& cie) {
  const uint8_t* content;
  const uint8_t* end;
  if (!RecordAt(frames, record, content, end)) return false;
  Reader in(content, end);
  if (in.Fixed<uint32_t>() != 0) return false;  // a CIE's id in .eh_frame
  const uint8_t version = in.Byte();
  if (!in.ok() || (version != 1 && version != 3)) return false;
  const char* augmentation = reinterpret_cast<const char*>(in.at());
  const size_t augmentation_length = strnlen(augmentation, in.left());
  in.Skip(augmentation_length + 1);  // fails where the text has no end
  cie.code_alignment = in.Uleb();
  cie.data_alignment = in.Sleb();
  cie.return_register = version == 1 ? in.Byte() : in.Uleb();
  if (!in.ok()) return false;
  if (augmentation_length > 0 && augmentation[0] == 'z') {
    cie.has_augmentation_data = true;
    // The data's own length bounds what its letters may read.
    Reader data = in.Take(in.Uleb());
    for (size_t i = 1; i < augmentation_length && data.ok(); ++i) {
      switch (augmentation[i]) {
        case 'R': cie.fde_encoding = data.Byte(); break;
        case 'P': data.Encoded(static_cast<uint8_t>(data.Byte() & ~kIndirect)); break;
        case 'L': data.Byte(); break;
        case 'S': cie.signal_frame = true; break;
        default: i = augmentation_length; break;  // unknown: the length lets us pass it
      }
    }
    if (!data.ok()) return false;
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
  // Factored offsets, wrapping instead of overflowing: a row that far off is
  // refused by FromRow anyway.
  auto factored = [&](uint64_t value) {
    return static_cast<int64_t>(value * static_cast<uint64_t>(cie.data_alignment));
  };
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
        set(operand, {RegisterRule::kSaved, factored(in.Uleb())});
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
        set(reg, {RegisterRule::kSaved, factored(in.Uleb())});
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
        set(reg, {RegisterRule::kSaved, factored(static_cast<uint64_t>(in.Sleb()))});
        break;
      }
      case 0x12:  // DW_CFA_def_cfa_sf
        row.cfa_register = in.Uleb();
        row.cfa_offset = factored(static_cast<uint64_t>(in.Sleb()));
        row.cfa_expression = false;
        break;
      case 0x13: row.cfa_offset = factored(static_cast<uint64_t>(in.Sleb())); break;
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
        set(reg, {RegisterRule::kSaved, factored(0 - in.Uleb())});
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

// Where the FDE that covers address is, by the sorted table of an object's
// .eh_frame_hdr, or null. frames is where .eh_frame's records may lie.
const uint8_t* FindFde(Bytes header, Bytes frames, uintptr_t address) {
  Reader in(header.begin, header.end);
  const uint8_t version = in.Byte(), frame_encoding = in.Byte(), count_encoding = in.Byte(),
                table_encoding = in.Byte();
  // The sorted table is what makes the search quick; without it (or in
  // another layout than the usual one) no rule is read.
  if (!in.ok() || version != 1 || table_encoding != (kDataRelative | kSdata4) ||
      count_encoding == kOmit || frame_encoding == kOmit)
    return nullptr;
  const auto base = reinterpret_cast<uint64_t>(header.begin);
  in.Encoded(frame_encoding, base);
  const uint64_t count = in.Encoded(count_encoding, base);
  constexpr uint64_t kPair = 8;  // two 4-byte offsets from the header's start
  if (!in.ok() || count == 0 || count > in.left() / kPair) return nullptr;
  const uint8_t* const table = in.at();
  auto field = [&](uint64_t index, int half) {
    int32_t value;
    std::memcpy(&value, table + index * kPair + half * 4, sizeof(value));
    return int64_t{value};
  };
  const int64_t wanted = static_cast<int64_t>(address - base);
  // The last entry starting at or below address.
  uint64_t low = 0, high = count;
  while (high - low > 1) {
    const uint64_t middle = low + (high - low) / 2;
    if (field(middle, 0) <= wanted) low = middle;
    else high = middle;
  }
  if (field(low, 0) > wanted) return nullptr;
  const uint64_t fde = base + static_cast<uint64_t>(field(low, 1));
  if (fde < reinterpret_cast<uint64_t>(frames.begin) || fde >= reinterpret_cast<uint64_t>(frames.end))
    return nullptr;
  return frames.begin + (fde - reinterpret_cast<uint64_t>(frames.begin));
}

Rule Cannot() {
  Rule rule;
  rule.kind = Rule::kCannot;
  return rule;
}

}  // namespace

Rule RuleFromEntries(Bytes frames, const uint8_t* fde, uintptr_t address) noexcept {
  const uint8_t* content;
  const uint8_t* end;
  if (!RecordAt(frames, fde, content, end)) return Cannot();
  Reader in(content, end);
  // The CIE pointer counts back from its own field to the CIE.
  const uint64_t back = in.Fixed<uint32_t>();
  if (!in.ok() || back == 0 || back > static_cast<uint64_t>(content - frames.begin)) return Cannot();
  Cie cie;
  if (!ParseCie(frames, content - back, cie)) return Cannot();
  if (cie.signal_frame) {
    Rule signal;
    signal.kind = Rule::kSignal;
    return signal;
  }
  const uint64_t start = in.Encoded(cie.fde_encoding);
  const uint64_t range = in.Encoded(cie.fde_encoding & 0x0f);
  if (!in.ok() || address < start || address - start >= range) return Cannot();
  if (cie.has_augmentation_data) in.Skip(in.Uleb());
  if (!in.ok()) return Cannot();
  Row initial;
  if (!Run(Reader(cie.instructions, cie.end), cie, start, ~uint64_t{0}, nullptr, initial))
    return Cannot();
  Row row = initial;
  if (!Run(in, cie, start, address, &initial, row)) return Cannot();
  return FromRow(row);
}

Rule RuleFromSections(Bytes header, Bytes region, uintptr_t address) noexcept {
  if (header.begin == nullptr || header.end <= header.begin || region.end <= region.begin)
    return Cannot();
  // .eh_frame's start, as the header gives it, must lie in the region.
  Reader in(header.begin, header.end);
  in.Skip(1);
  const uint8_t frame_encoding = in.Byte();
  in.Skip(2);
  const uint64_t frames = in.Encoded(frame_encoding, reinterpret_cast<uint64_t>(header.begin));
  const auto region_begin = reinterpret_cast<uint64_t>(region.begin);
  if (!in.ok() || frames < region_begin || frames >= reinterpret_cast<uint64_t>(region.end))
    return Cannot();
  const Bytes records{region.begin + (frames - region_begin), region.end};
  const uint8_t* fde = FindFde(header, records, address);
  if (fde == nullptr) return Cannot();
  return RuleFromEntries(records, fde, address);
}

}  // namespace unwindstack::internal::frame_rules
