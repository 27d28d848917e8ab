// An input is a 2-byte length of the exec record, its bytes, then the bytes of
// one hand-over read after it into the same text, as a dump reads them. What
// the reader keeps must lie in the bytes it was given, so that the next exec
// record, which copies each group's text back out, copies only those.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "exec_record.h"

namespace {

using probe::exec_record::Record;

uint8_t g_stamp_winner[probe::exec_record::kNumbers];

void stamp(int fd, uint64_t, uint8_t mark) {
  if (static_cast<size_t>(fd) < probe::exec_record::kNumbers) g_stamp_winner[fd] = mark;
}
bool won(int fd, uint8_t mark) {
  return static_cast<size_t>(fd) < probe::exec_record::kNumbers && g_stamp_winner[fd] == mark;
}
constexpr probe::exec_record::Stamps kStamps{stamp, won};

void check(const Record& r, const uint8_t* group_of, size_t used) {
  if (r.groups > probe::exec_record::kMaxGroups) std::abort();
  const char* const end = r.text + used;
  for (uint32_t g = 0; g < r.groups; ++g) {
    if (r.frames[g] < r.text || r.frames[g] > end) std::abort();
    if (r.frames_length[g] > r.text_length[g]) std::abort();
    if (r.text_length[g] > static_cast<size_t>(end - r.frames[g])) std::abort();
    // The group's text is whole lines.
    if (r.text_length[g] != 0 && r.frames[g][r.text_length[g] - 1] != '\n') std::abort();
    if (r.frame_count[g] > r.text_length[g]) std::abort();
    for (size_t j = 0; j < stacktally::kMaxFrames; ++j) {
      if (r.object_of[g][j] > stacktally::kMaxFrames) std::abort();
      if (r.path_of[g][j] > r.path_count) std::abort();
    }
  }
  for (size_t fd = 0; fd < probe::exec_record::kNumbers; ++fd)
    if (group_of[fd] > r.groups) std::abort();
  if (r.path_count > probe::exec_record::kObjects) std::abort();
  for (uint32_t i = 0; i < r.path_count; ++i)
    if (memchr(r.paths[i], '\0', probe::exec_record::kPath) == nullptr || r.paths[i][0] == '\0') std::abort();
  if (memchr(r.program, '\0', sizeof(r.program)) == nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size >= probe::exec_record::kText) return 0;
  size_t first = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
  data += 2;
  size -= 2;
  if (first > size) first = size;
  static auto record = std::make_unique<Record>();
  static auto table_group_of = std::make_unique<uint8_t[]>(probe::exec_record::kNumbers);
  memset(record.get(), 0, sizeof(Record));
  memset(table_group_of.get(), 0, probe::exec_record::kNumbers);
  memset(g_stamp_winner, 0, sizeof(g_stamp_winner));
  memcpy(record->text, data, size);

  probe::exec_record::parse(*record, record->text, record->text + first, record->group_of, 0, nullptr);
  check(*record, record->group_of, first);
  const uint32_t own = record->groups;
  probe::exec_record::parse(*record, record->text + first, record->text + size, table_group_of.get(), 1, &kStamps);
  check(*record, record->group_of, size);
  check(*record, table_group_of.get(), size);
  // A hand-over's numbers take only its own groups, and only where its stamp won.
  for (size_t fd = 0; fd < probe::exec_record::kNumbers; ++fd)
    if (table_group_of[fd] != 0 && (table_group_of[fd] <= own || g_stamp_winner[fd] != 1)) std::abort();
  return 0;
}
