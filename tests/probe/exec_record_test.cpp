// The reader of the record an image leaves for the next one, and of a shared
// table's hand-over, on records that are whole, cut and planted.
#include "exec_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using probe::exec_record::Record;

struct Read {
  std::unique_ptr<Record> record = std::make_unique<Record>();
  std::unique_ptr<uint8_t[]> table_group_of = std::make_unique<uint8_t[]>(probe::exec_record::kNumbers);
  size_t used = 0;

  explicit Read(const std::string& exec_text) {
    memset(record.get(), 0, sizeof(Record));
    memset(table_group_of.get(), 0, probe::exec_record::kNumbers);
    append(exec_text, 0);
  }
  void append(const std::string& text, uint8_t mark, const probe::exec_record::Stamps* stamps = nullptr) {
    memcpy(record->text + used, text.data(), text.size());
    probe::exec_record::parse(*record, record->text + used, record->text + used + text.size(),
                              mark == 0 ? record->group_of : table_group_of.get(), mark, stamps);
    used += text.size();
  }
  std::string frames(uint32_t g) const { return {record->frames[g], record->frames_length[g]}; }
  std::string text(uint32_t g) const { return {record->frames[g], record->text_length[g]}; }
};

const std::string kTwoGroups =
    "exec into /usr/bin/leaky\n"
    "group\n  0: open_config+23\n  1: main+41\n"
    "== objects 0 0 -\n== object 0 /work/leaky\n"
    "fds 3 4\n"
    "group\n  0: open_socket+17\n"
    "fds 7\n";

TEST(ExecRecord, GroupsTheirFramesObjectsAndNumbers) {
  Read r(kTwoGroups);
  EXPECT_STREQ(r.record->program, "/usr/bin/leaky");
  ASSERT_EQ(r.record->groups, 2u);
  EXPECT_EQ(r.frames(0), "  0: open_config+23\n  1: main+41\n");
  EXPECT_EQ(r.text(0), "  0: open_config+23\n  1: main+41\n== objects 0 0 -\n== object 0 /work/leaky\n");
  EXPECT_EQ(r.record->frame_count[0], 2u);
  EXPECT_EQ(r.frames(1), "  0: open_socket+17\n");
  // Frame 0's object is the group's object 0, whose path was copied out;
  // frame 1's is unknown.
  EXPECT_EQ(r.record->object_of[0][0], 1);
  EXPECT_EQ(r.record->object_of[0][1], 0);
  ASSERT_EQ(r.record->path_of[0][0], 1);
  EXPECT_STREQ(r.record->paths[0], "/work/leaky");
  EXPECT_EQ(r.record->group_of[3], 1);
  EXPECT_EQ(r.record->group_of[4], 1);
  EXPECT_EQ(r.record->group_of[7], 2);
  EXPECT_EQ(r.record->group_of[5], 0);
}

// What another process of the tree may leave: each case must lose only what
// it damages.
struct Damaged {
  const char* name;
  std::string text;
  uint32_t groups;
  int fd;            // a number whose group is looked at
  uint8_t group_of;  // what it gets
  uint32_t paths;
};

void PrintTo(const Damaged& c, std::ostream* os) { *os << c.name; }

class DamagedRecord : public testing::TestWithParam<Damaged> {};

TEST_P(DamagedRecord, KeepsOnlyWhatIsWhole) {
  const Damaged& c = GetParam();
  Read r(c.text);
  EXPECT_EQ(r.record->groups, c.groups);
  EXPECT_EQ(r.record->group_of[c.fd], c.group_of);
  EXPECT_EQ(r.record->path_count, c.paths);
  for (uint32_t g = 0; g < r.record->groups; ++g)
    EXPECT_LE(r.record->frames[g] + r.record->text_length[g], r.record->text + r.used);
}

template <size_t N>
std::string with_nul(const char (&text)[N]) {
  return std::string(text, N - 1);
}

std::string many_groups(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "group\n  0: f+1\nfds " + std::to_string(3 + i) + "\n";
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    ExecRecord, DamagedRecord,
    testing::Values(
        Damaged{"CutLastLine", "group\n  0: f+1\nfds 3 4", 1, 3, 0, 0},
        Damaged{"NumbersBeforeAnyGroup", "fds 3\ngroup\n  0: f+1\n", 1, 3, 0, 0},
        Damaged{"NumberPastTheKeptOnes", "group\n  0: f+1\nfds 65536 9\n", 1, 9, 1, 0},
        Damaged{"NumberThatOverflows", "group\n  0: f+1\nfds 99999999999 5\n", 1, 5, 0, 0},
        // A NUL inside a path would name no object, or another, in the next record.
        Damaged{"PathWithANul", with_nul("group\n  0: f+1\n== objects 0 0\n== object 0 /a\0b\nfds 3\n"), 1, 3, 1, 0},
        Damaged{"ObjectNumberPastTheFrames", "group\n  0: f+1\n== object 64 /a\nfds 3\n", 1, 3, 1, 0},
        Damaged{"MoreGroupsThanKept", many_groups(130), 128, 3 + 127, 128, 0},
        Damaged{"StampInAnExecRecord", "stamp 3 99\ngroup\n  0: f+1\nfds 3\n", 1, 3, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

uint64_t g_best[16];
uint8_t g_winner[16];
void stamp(int fd, uint64_t at, uint8_t mark) {
  if (fd < 16 && at > g_best[fd]) {
    g_best[fd] = at;
    g_winner[fd] = mark;
  }
}
bool won(int fd, uint8_t mark) { return fd < 16 && g_winner[fd] == mark; }

// A hand-over read after the exec record: its groups follow the record's,
// its numbers take them only where its stamp is the newest, and it never
// renames the program.
TEST(ExecRecord, HandOversTakeANumberOnlyWhereTheirStampWins) {
  memset(g_best, 0, sizeof(g_best));
  memset(g_winner, 0, sizeof(g_winner));
  const probe::exec_record::Stamps stamps{stamp, won};
  Read r(kTwoGroups);
  r.append("exec into /bin/other\nstamp 3 200\nstamp 4 100\ngroup\n  0: child_made+5\nfds 3 4\n", 1, &stamps);
  r.append("stamp 4 150\ngroup\n  0: second_child+9\nfds 3 4\n", 2, &stamps);
  EXPECT_STREQ(r.record->program, "/usr/bin/leaky");
  ASSERT_EQ(r.record->groups, 4u);
  EXPECT_EQ(r.frames(2), "  0: child_made+5\n");
  EXPECT_EQ(r.table_group_of[3], 3);  // the first hand-over's stamp 200 is the newest
  EXPECT_EQ(r.table_group_of[4], 4);  // 150 beats 100
  EXPECT_EQ(r.record->group_of[3], 1);  // the record's own stay as they were
}

}  // namespace
