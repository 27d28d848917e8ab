// The grouping side of a dump: the stack view that one slot is copied into, and
// the table of distinct stacks with their counts.
//
// Everything here is fixed-size plain memory: a dump can reset, fill and read a
// table without allocating, and the process-wide table is zero at load, so it
// needs no constructor and no one-time guard. The table counts every stack of
// the walk but keeps the frames of the kMaxGroups largest only. Rows keep the
// name pointers of the stack view as they are; the unwinder interns its names
// for the life of the process, so a row stays readable after the slot it came
// from is released and refilled.
//
// Example:
//   StackView view;
//   view.fill(entry.frames);
//   if (view.size >= kMinGroupFrames) table.add(view.hash(), view);
//   ...after the walk:
//   table.finish();
//   if (const StackGroup* best = table.most_common()) ...
#ifndef STACKTALLY_STACK_GROUPS_H
#define STACKTALLY_STACK_GROUPS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <stacktally/stacktally.h>

#include "stack_hash.h"

namespace stacktally {

// A slot never holds more (recordings ask the unwinder for at most 64); a
// longer stack is reported and grouped as its first 64 frames.
inline constexpr size_t kMaxFrames = 64;
// A single frame says nothing about the code path: reported, never grouped.
inline constexpr size_t kMinGroupFrames = 2;
inline constexpr uint32_t kMaxGroups = 128;

// One slot's frames as the dump reads them: a name text ("" when the frame has
// none) and an offset per frame, frame 0 first.
struct StackView {
  const char* names[kMaxFrames];
  uint64_t offsets[kMaxFrames];
  size_t size;

  // Empties the view. Only the entries of the last fill can be set, so only
  // those are cleared.
  void clear() noexcept {
    for (size_t i = 0; i < size; ++i) {
      names[i] = nullptr;
      offsets[i] = 0;
    }
    size = 0;
  }

  // Copies the first kMaxFrames frames of a frame array (anything with size()
  // and operator[] giving FrameData).
  template <typename Frames>
  void fill(const Frames& frames) noexcept {
    clear();
    const size_t n = frames.size() < kMaxFrames ? frames.size() : kMaxFrames;
    for (size_t i = 0; i < n; ++i) {
      names[i] = frames[i].function_name.c_str();
      offsets[i] = frames[i].function_offset;
    }
    size = n;
  }

  uint32_t hash() const noexcept { return stack_hash(names, offsets, size); }
};

// One distinct stack: the frames of a slot met with this hash, and how many
// slots in this dump had the hash.
struct StackGroup {
  uint32_t hash;
  uint32_t count;
  uint32_t frame_count;
  const char* names[kMaxFrames];
  uint64_t offsets[kMaxFrames];
};

// Every slot a walk can visit holds at most one distinct stack, so a count
// per slot is room for every stack of a dump.
inline constexpr uint32_t kMaxStacks = BtTableImpl<4096>::kCreateBound;

// Counts every distinct stack of a dump and keeps the frames of the
// kMaxGroups largest. A stack is ranked by its count, and among equal counts
// the one the walk met first ranks higher. Only hashes tell stacks apart: two
// stacks that collide are one.
//
// Keeping the largest needs no second look at the slots: a stack's count only
// grows while the walk stands on one of its slots, with its frames in the
// view, so a stack that overtakes the weakest kept row can take that row's
// place right then. The rows therefore always hold the kMaxGroups largest
// stacks met so far; finish() puts them in the order the walk met them.
struct StackGroupTable {
  uint32_t count;  // rows in use
  StackGroup rows[kMaxGroups];

  // Empties the table. Only what the last walk used is cleared: the tallies it
  // opened (listed in the order they were met) and the rows it kept. A table
  // is some 430 KiB, and a dump in a forked child would otherwise write every
  // page of it, each a fault, where a few stacks touch a few pages.
  void reset() noexcept {
    const uint32_t opened = distinct_ < kMaxStacks ? distinct_ : kMaxStacks;
    for (uint32_t i = 0; i < opened; ++i) tallies_[opened_[i] & (kTallies - 1)] = Tally{};
    const uint32_t rows_used = count < kMaxGroups ? count : kMaxGroups;
    memset(static_cast<void*>(rows), 0, rows_used * sizeof(rows[0]));
    memset(static_cast<void*>(kept_), 0, rows_used * sizeof(kept_[0]));
    count = 0;
    distinct_ = 0;
  }
  // Empties every byte: for a table whose last walk may have been cut off
  // anywhere (a child forked while another thread's dump was filling it).
  void reset_all() noexcept { memset(static_cast<void*>(this), 0, sizeof(*this)); }

  // Counts view (hash h), and keeps its frames when it ranks among the
  // kMaxGroups largest so far; true when they are in a row now. A row can
  // later go to a stack that overtakes it, so a caller that remembers where a
  // stack went looks it up by hash once the walk is over.
  bool add(uint32_t h, const StackView& view) noexcept {
    Tally* tally = find_or_open(h);
    if (tally == nullptr) return false;  // more stacks than slots: cannot happen
    ++tally->count;
    if (tally->row != 0) {
      rows[tally->row - 1].count = tally->count;
      return true;
    }
    uint32_t row = count;
    if (row == kMaxGroups) {
      row = weakest_row();
      const Tally& weakest = *kept_[row];
      if (tally->count < weakest.count ||
          (tally->count == weakest.count && tally->order > weakest.order))
        return false;
      kept_[row]->row = 0;
    } else {
      ++count;
    }
    keep(row, *tally, view);
    return true;
  }

  // Puts the rows in the order in which the walk met their first stack. Call
  // once, after the last add.
  void finish() noexcept {
    for (uint32_t i = 1; i < count; ++i) {
      for (uint32_t j = i; j > 0 && kept_[j - 1]->order > kept_[j]->order; --j) {
        swap_rows(j - 1, j);
      }
    }
  }

  // The row that holds the frames of hash h now, or -1: a caller that keeps
  // something of its own beside each row finds its place by this after add.
  int row_of(uint32_t h) const noexcept {
    uint32_t at = (h * 0x9e3779b1u) & (kTallies - 1);
    for (uint32_t probe = 0; probe < kTallies; ++probe, at = (at + 1) & (kTallies - 1)) {
      const Tally& tally = tallies_[at];
      if (tally.count == 0) return -1;
      if (tally.hash == h) return static_cast<int>(tally.row) - 1;
    }
    return -1;
  }

  // Distinct stacks counted but not in the rows.
  uint32_t left_out() const noexcept { return distinct_ - count; }

  // The row with the largest count, the first of them on a tie; null without
  // rows. After finish() this is the most common stack of the whole walk.
  const StackGroup* most_common() const noexcept {
    const StackGroup* best = nullptr;
    uint32_t best_count = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (rows[i].count > best_count) {
        best = &rows[i];
        best_count = rows[i].count;
      }
    }
    return best;
  }

 private:
  struct Tally {
    uint32_t hash;
    uint32_t count;  // 0: the entry is free
    uint32_t order;  // how many distinct stacks the walk had met before this one
    uint32_t row;    // 1 + its row, or 0 when its frames are not kept
  };
  // Open addressing at most half full, so every probe ends soon.
  static constexpr uint32_t kTallies = 2 * kMaxStacks;
  static_assert((kTallies & (kTallies - 1)) == 0);

  Tally* find_or_open(uint32_t h) noexcept {
    uint32_t at = (h * 0x9e3779b1u) & (kTallies - 1);
    for (uint32_t probe = 0; probe < kTallies; ++probe, at = (at + 1) & (kTallies - 1)) {
      Tally& tally = tallies_[at];
      if (tally.count != 0 && tally.hash == h) return &tally;
      if (tally.count == 0) {
        if (distinct_ == kMaxStacks) return nullptr;
        // Listed before it is counted, so that a reset finds every tally that
        // holds a count.
        opened_[distinct_] = at;
        tally.hash = h;
        tally.order = distinct_++;
        return &tally;
      }
    }
    return nullptr;
  }

  // The kept row that ranks lowest: the smallest count, met last on a tie.
  uint32_t weakest_row() const noexcept {
    uint32_t weakest = 0;
    for (uint32_t i = 1; i < count; ++i) {
      const Tally& a = *kept_[i];
      const Tally& b = *kept_[weakest];
      if (a.count < b.count || (a.count == b.count && a.order > b.order)) weakest = i;
    }
    return weakest;
  }

  void keep(uint32_t row, Tally& tally, const StackView& view) noexcept {
    StackGroup& group = rows[row];
    memset(static_cast<void*>(&group), 0, sizeof(group));
    group.hash = tally.hash;
    group.count = tally.count;
    group.frame_count = static_cast<uint32_t>(view.size);
    memcpy(group.names, view.names, view.size * sizeof(view.names[0]));
    memcpy(group.offsets, view.offsets, view.size * sizeof(view.offsets[0]));
    tally.row = row + 1;
    kept_[row] = &tally;
  }

  void swap_rows(uint32_t a, uint32_t b) noexcept {
    StackGroup held;
    memcpy(static_cast<void*>(&held), &rows[a], sizeof(held));
    memcpy(static_cast<void*>(&rows[a]), &rows[b], sizeof(held));
    memcpy(static_cast<void*>(&rows[b]), &held, sizeof(held));
    Tally* const tally = kept_[a];
    kept_[a] = kept_[b];
    kept_[b] = tally;
    kept_[a]->row = a + 1;
    kept_[b]->row = b + 1;
  }

  uint32_t distinct_;
  Tally* kept_[kMaxGroups];  // the tally of each row
  Tally tallies_[kTallies];
  uint32_t opened_[kMaxStacks];  // where each of the distinct_ tallies lies, in walk order
};

}  // namespace stacktally

#endif  // STACKTALLY_STACK_GROUPS_H
