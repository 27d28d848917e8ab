// The tool's readers of what a program leaves behind, on bytes made here: a
// mirror region cut or scribbled over in each way that matters, and record
// files sound and damaged. Whatever the bytes, the reader says what is wrong
// and keeps what is sound.
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dump_dirs.h"
#include "mirror_layout.h"
#include "mirror_reader.h"
#include "record_reader.h"
#include "report.h"

namespace {

using stacktally_run::Image;

// A region as the probe writes it: descriptor 3 open with a two-frame stack in
// group 0, descriptor 4 open without one.
struct RegionBytes {
  std::unique_ptr<mirror::Region> region = std::make_unique<mirror::Region>();
  // How many bytes the reader may see. Cases lower it to cut the region short while the memory
  // behind it stays whole.
  uint64_t size = sizeof(mirror::Region);

  RegionBytes() {
    // With everything zero, a slot, an index entry or a text that is not set below reads as
    // unused.
    memset(static_cast<void*>(region.get()), 0, sizeof(mirror::Region));
    mirror::Header& h = region->header;
    h.magic = mirror::kMagic;
    h.version = mirror::kVersion;
    h.pid = 42;
    h.state.store(mirror::kRunning);
    // One past descriptor 4, the last slot filled below. The case cut to one page expects slot 4,
    // not 5, to be named as missing.
    h.high_fd.store(5);
    // Seven bytes: "prog", its NUL and "-v". The last argument has no NUL of its own, so the
    // length alone ends it.
    memcpy(h.command, "prog\0-v", 7);
    h.command_length = 7;
    // The low bits name a stack index entry counted from one, since zero means no stack.
    // Descriptor 3 holds 1, which is group_of[0]; that holds 1 in turn, which is groups[0].
    // Descriptor 4 has the open bit alone.
    region->descriptors[3].store(mirror::kOpen | 1);
    region->descriptors[4].store(mirror::kOpen);
    region->group_of[0].store(1);
    set_text("  0: open_config+12\n  1: main+40\n");
  }
  // The copy is held to the room there is, but the length is stored as given. A shorter text
  // leaves the tail of the former one behind it, where the length keeps it out of the stack. The
  // ready mark is stored last, after the text and length it vouches for.
  void set_text(const std::string& text) {
    mirror::Group& g = region->groups[0];
    memcpy(g.text, text.data(), std::min(text.size(), sizeof(g.text)));
    g.length = static_cast<uint32_t>(text.size());
    g.ready.store(1);
  }
  // Hands the reader a callback in place of a file, so that each read can fall short as it would
  // at a file's end.
  bool parse(Image& image) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(region.get());
    return stacktally_run::parse_region(
        [&](uint64_t offset, void* into, size_t length) -> size_t {
          // Must come before the subtraction below, which would wrap for an offset past the end.
          if (offset >= size) return 0;
          // A read across the end gives what is left: with size 100, eight bytes asked for at 96
          // give four.
          const size_t n = static_cast<size_t>(std::min<uint64_t>(length, size - offset));
          memcpy(into, bytes + offset, n);
          return n;
        },
        image);
  }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

TEST(MirrorRegion, SoundRegionReadsWhole) {
  RegionBytes bytes;
  Image image;
  ASSERT_TRUE(bytes.parse(image));
  EXPECT_TRUE(image.damage.empty()) << joined(image.damage);
  EXPECT_EQ(image.argv, (std::vector<std::string>{"prog", "-v"}));
  ASSERT_EQ(image.slots.size(), 2u);
  ASSERT_EQ(image.stacks.count(1), 1u);
  ASSERT_EQ(image.stacks.at(1).frames.size(), 2u);
  EXPECT_EQ(image.stacks.at(1).frames[0].symbol, "open_config");
}

TEST(MirrorRegion, NotARegionOrNotYetWritten) {
  // Too short to be known as a region at all, so parse fails. Compare the cut at byte 100 below,
  // where parse succeeds and reports damage.
  for (uint64_t size : {uint64_t{0}, uint64_t{7}}) {
    RegionBytes bytes;
    bytes.size = size;
    Image image;
    EXPECT_FALSE(bytes.parse(image)) << size;
  }
  RegionBytes unwritten;
  unwritten.region->header.magic = 0;
  Image image;
  EXPECT_FALSE(unwritten.parse(image));
}

struct Fault {
  const char* name;
  // A plain function pointer, which a lambda converts to only if it captures nothing.
  void (*apply)(RegionBytes&);
  // Looked for anywhere in the joined damage, so other messages may stand beside it.
  const char* said;  // what the damage says
  size_t slots;      // descriptors still read
  bool stack;        // descriptor 3's stack still there
};

class RegionFault : public ::testing::TestWithParam<Fault> {};

TEST_P(RegionFault, IsSaidAndTheRestIsKept) {
  RegionBytes bytes;
  GetParam().apply(bytes);
  Image image;
  // Damage does not make parse fail: it returns true and the messages carry what is wrong.
  ASSERT_TRUE(bytes.parse(image));
  EXPECT_NE(joined(image.damage).find(GetParam().said), std::string::npos) << joined(image.damage);
  EXPECT_EQ(image.slots.size(), GetParam().slots);
  EXPECT_EQ(image.stacks.count(1), GetParam().stack ? 1u : 0u);
  // Whatever was read still makes an account whose groups hold every slot.
  int counted = 0;
  // Groups of these three origins do not stand for slots, so they are left out before the sum is
  // compared with the slots.
  for (const auto& group : stacktally_run::account_of(image, nullptr))
    if (group.origin != "account" && group.origin != "own" && group.origin != "end") counted += group.count;
  EXPECT_EQ(counted, static_cast<int>(image.slots.size()));
}

// Each fault loses no more than depends on it. A slot naming an entry past the index still has its
// open bit, so it makes a third descriptor, without a stack; a slot of 7 lacks the bit and is not
// counted. A group number of 5000 costs descriptor 3 its stack but not its place. A highest
// descriptor of 0xfffffff0 is reported, and both real slots are still read.
INSTANTIATE_TEST_SUITE_P(
    Faults, RegionFault,
    ::testing::Values(
        Fault{"CutInsideTheHeader", [](RegionBytes& b) { b.size = 100; },
              "the region ends before the end of its header (byte 100)", 0, false},
        Fault{"CutToOnePage", [](RegionBytes& b) { b.size = 4096; },
              "the region ends before the slot of descriptor 4", 0, false},
        Fault{"CutBeforeTheStackText",
              [](RegionBytes& b) { b.size = offsetof(mirror::Region, groups) + 6; },
              "the region ends before the text of 1 stack", 2, false},
        Fault{"OtherVersion", [](RegionBytes& b) { b.region->header.version = 99; },
              "its version is 99", 0, false},
        Fault{"HighestDescriptorPastTheTable",
              [](RegionBytes& b) { b.region->header.high_fd.store(0xfffffff0u); },
              "its highest descriptor is 4294967280", 2, true},
        Fault{"SlotNamingNoEntry",
              [](RegionBytes& b) { b.region->descriptors[2].store(mirror::kOpen | 0xfff0); },
              "1 descriptor slots name an entry past the stack index", 3, true},
        Fault{"SlotWithoutItsOpenBit", [](RegionBytes& b) { b.region->descriptors[2].store(7); },
              "1 descriptor slots hold no slot the probe writes", 2, true},
        Fault{"EntryNamingNoGroup", [](RegionBytes& b) { b.region->group_of[0].store(5000); },
              "1 stack index entries name no group", 2, false},
        Fault{"TextLongerThanItsRoom",
              [](RegionBytes& b) { b.region->groups[0].length = 0xffffff00u; },
              "1 stack's text is not a stack", 2, false},
        Fault{"TextThatIsNoStack", [](RegionBytes& b) { b.set_text("PLANTED\n\x01\x02\n"); },
              "1 stack's text is not a stack", 2, false},
        Fault{"CommandLongerThanItsRoom",
              [](RegionBytes& b) { b.region->header.command_length = 1u << 30; },
              "its command line claims 1073741824 bytes", 2, true},
        Fault{"UnknownState", [](RegionBytes& b) { b.region->header.state.store(77); },
              "its state word is 77", 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordFile, SoundFilesHaveNoDamage) {
  // A record cut off in mid-line ends in a NUL, and the next block follows on the same line. The
  // NUL is added as a one-character string because "\01" in a literal would be read as a single
  // octal escape.
  const std::string cut_block = "2 bts allocated by:\n  0: f+1\n  1: partial-li" + std::string(1, '\0') +
                                "1 bts allocated by:\n  0: g+2\n";
  // An empty file and a last line without its newline are sound too: a program may stop before it
  // writes anything, or part way through a line.
  for (const std::string& text :
       {std::string(), std::string("1 bts allocated by:\n  0: open+3\n  1: main+9\n"),
        std::string("== account open=1 own=0 beyond=0 complete=1 forgotten=0 groups=0\n== fds standard 0\n"
                    "== fd standard 0 /dev/null\n== end\n"),
        cut_block, std::string("1 bts allocated by:\n  0: open+3\n  1: ma")})
    EXPECT_TRUE(stacktally_run::record_file_damage(text).empty()) << text;
}

TEST(RecordFile, LinesThatAreNoRecordsAreCountedFromTheFirst) {
  const std::string text = "1 bts allocated by:\n  0: open+3\nPLANTED\n  x: y+1\n-1 bts allocated by:\n== end\n";
  const std::vector<std::string> damage = stacktally_run::record_file_damage(text);
  ASSERT_EQ(damage.size(), 1u);
  EXPECT_EQ(damage[0], "3 lines are not a record file's (the first is line 3)");
  // What is sound is still read.
  const auto groups = stacktally_run::parse_record_file(text);
  ASSERT_FALSE(groups.empty());
  // The bad frame line is dropped and not taken as a second frame of the block.
  EXPECT_EQ(groups[0].frames.size(), 1u);
}

TEST(RecordFile, CountsNearTheLimitAddUpWithoutOverflow) {
  // Each count is the largest a 32-bit int holds. Two of them make 4294967294, so the totals have
  // to stop at 2147483647 instead of turning negative.
  const std::string block = "2147483647 bts allocated by:\n  0: open+3\n  1: main+9\n";
  stacktally_run::Process process;
  process.groups = stacktally_run::parse_record_file(block + block + "== origin inherited 2147483647\n");
  EXPECT_EQ(process.descriptors(true), 2147483647);
  EXPECT_EQ(process.descriptors(false), 2147483647);
  EXPECT_EQ(process.count_of("inherited"), 2147483647);
}

TEST(RecordFile, AnAccountLineWithoutFiguresIsRead) {
  // Once threw out of the parser: the text after "== account " was taken
  // from past the line's end.
  for (const char* text : {"== account\n", "== account \n", "== own 3\n== group x 1\n== end"}) {
    // What the groups hold is not checked, just that parsing returns with some. The last text also
    // ends without a newline.
    const auto groups = stacktally_run::parse_record_file(text);
    EXPECT_FALSE(groups.empty()) << text;
  }
}

// A dump directory is named after its image's program, made safe as a file
// name: the tool finds it from the same header the probe named it from.
struct ProgramName {
  std::vector<std::string> argv;
  // What follows "p42.1.3." in the directory's name.
  const char* part;
};

// The part is what follows the last slash of argv[0], cut to 40 bytes. Each byte other than a
// letter, digit, dot, dash or underscore becomes an underscore, so the two bytes of an accented
// letter give two. A dot at either end is replaced as well, and an empty result becomes "_". The
// cut comes before the check of the last dot: 39 letters and ".so" leave a dot at the end, which
// turns into "_".
TEST(DumpDirectory, IsNamedAfterItsProgramSafely) {
  const ProgramName cases[] = {
      {{"/usr/bin/python3.11", "-c", "x"}, "python3.11"},
      {{"fd-leaks"}, "fd-leaks"},
      {{"./a b;rm -rf ~"}, "a_b_rm_-rf__"},
      {{".."}, "__"},
      {{"/srv/.hidden"}, "_hidden"},
      {{"dir/"}, "_"},
      {{""}, "_"},
      {{}, "_"},
      {{"tr\xc3\xa9s\n"}, "tr__s_"},
      {{std::string(100, 'x')}, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      // Cut right after an inner dot: the dot is a last one then.
      {{std::string(39, 'x') + ".so"}, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx_"},
  };
  for (const ProgramName& c : cases) {
    stacktally_run::Image image;
    image.name = "p42.1";
    image.argv = c.argv;
    const std::string name = stacktally_run::dump_directory_of(image, 3);
    EXPECT_EQ(name, std::string("p42.1.3.") + c.part) << (c.argv.empty() ? "(no argv)" : c.argv[0]);
    pid_t pid = 0;
    unsigned n = 0, k = 0;
    // The name is read back as well, so that the writer and the parser cannot drift apart:
    // "p42.1.3." must give 42, 1 and 3.
    ASSERT_TRUE(stacktally_run::parse_dump_directory(name, pid, n, k)) << name;
    EXPECT_EQ(pid, 42);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(k, 3u);
  }
}

TEST(DumpDirectory, OtherNamesAreNotDumpDirectories) {
  // Near misses of the form above: no program part, a part with a character or an outer dot the
  // writer would have replaced, a pid of zero or one too large for its type, and numbers with
  // leading zeros, which would give one dump a second name.
  for (const char* name : {"p42.1.3", "p42.1.3.", "p42.1.3.a/b", "p42.1.3...", "p42.1.3..x", "p0.1.3.x",
                           "p42.1.x", "q42.1.3.x", "p42.1.3.a b", "p12345678901.1.3.x", "p-1.1.3.x", "p.1.3.x", "p042.1.3.x", "p42.01.3.x",
                           "track_u0_p42", "run"}) {
    pid_t pid = 0;
    unsigned n = 0, k = 0;
    EXPECT_FALSE(stacktally_run::parse_dump_directory(name, pid, n, k)) << name;
  }
}

}  // namespace
