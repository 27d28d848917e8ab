// A mirror region as a program may leave it: scribbled over, cut at any byte.
// A real region grows past 4 MiB, mostly holes; the input packs the parts a
// report reads into windows (the header, the first descriptor slots, the whole
// stack index, the first groups, the first misuse entry, the first descriptors'
// words), the first 4
// bytes giving the size the file was cut to. Everything outside the windows reads as zeros, as a sparse region does.
#include <stddef.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mirror_layout.h"
#include "mirror_reader.h"

using namespace stacktally_run;

namespace {

struct Window {
  uint64_t at;      // in the region
  uint64_t length;
};

constexpr uint64_t kSlots = 256;
constexpr uint64_t kGroupsShown = 4;
constexpr Window kWindows[] = {
    {0, sizeof(mirror::Header)},
    {offsetof(mirror::Region, descriptors), kSlots * sizeof(uint32_t)},
    {offsetof(mirror::Region, group_of), mirror::kIndex * sizeof(uint32_t)},
    {offsetof(mirror::Region, groups), kGroupsShown * sizeof(mirror::Group)},
    {offsetof(mirror::Region, misuses), sizeof(mirror::MisuseEntry)},
    {offsetof(mirror::Region, names), kSlots * mirror::kNameText},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t cut = 0;
  memcpy(&cut, data, 4);
  const uint8_t* packed = data + 4;
  const size_t packed_size = size - 4;
  const uint64_t file_size = std::min<uint64_t>(cut, sizeof(mirror::Region) + 4096);
  const RegionRead read = [&](uint64_t offset, void* into, size_t length) -> size_t {
    if (offset >= file_size || length == 0) return 0;
    length = static_cast<size_t>(std::min<uint64_t>(length, file_size - offset));
    auto* out = static_cast<uint8_t*>(into);
    memset(out, 0, length);
    uint64_t base = 0;  // where each window starts in the packed input
    for (const Window& w : kWindows) {
      const uint64_t from = std::max(offset, w.at), to = std::min(offset + length, w.at + w.length);
      for (uint64_t at = from; at < to; ++at) {
        const uint64_t in = base + (at - w.at);
        if (in < packed_size) out[at - offset] = packed[in];
      }
      base += w.length;
    }
    return length;
  };
  Image image;
  image.name = "p1.0";
  image.pid = 1;
  if (!parse_region(read, image)) return 0;
  for (const auto& [fd, slot] : image.slots)
    if (fd < 0 || static_cast<uint32_t>(fd) >= mirror::kDescriptors || slot == mirror::kClosed) std::abort();
  const std::vector<Group> groups = account_of(image, nullptr);
  int counted = 0;
  for (const Group& group : groups)
    if (group.origin != "account" && group.origin != "own" && group.origin != "end") counted += group.count;
  // Every open descriptor but the probe's own is in exactly one group.
  int own = 0;
  for (const Group& group : groups) own += group.origin == "own" ? 1 : 0;
  if (counted + own != static_cast<int>(image.slots.size())) std::abort();
  // Misuses hold no descriptor, and what they carry is a misuse's parts alone.
  for (const Group& group : image.misuses)
    if (group.count != 0 || group.origin.rfind("misuse", 0) != 0) std::abort();
  return 0;
}
