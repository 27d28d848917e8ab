// The 32-bit stack hash that tells recorded stacks apart in a dump.
//
// Built from MurmurHash2 (seed 0, multiplier 0x5bd1e995): every frame folds the
// hash of its function name and its 64-bit offset into the running value, so
// two stacks that differ in one name, one offset or only in the order of their
// frames get different hashes (barring collisions). Pure arithmetic over bytes
// read one at a time: no allocation, no unaligned word loads, usable from a
// signal handler and at compile time.
//
// Example:
//   const char* names[] = {"main", "start"};
//   uint64_t offsets[] = {16, 0};
//   stack_hash(names, offsets, 2) == 0xb87e4998
#ifndef STACKTALLY_STACK_HASH_H
#define STACKTALLY_STACK_HASH_H

#include <cstddef>
#include <cstdint>

namespace stacktally {

inline constexpr uint32_t kMurmurMultiplier = 0x5bd1e995;

namespace hash_detail {

constexpr uint32_t mix_block(uint32_t h, uint32_t k) noexcept {
  k *= kMurmurMultiplier;
  k ^= k >> 24;
  k *= kMurmurMultiplier;
  h *= kMurmurMultiplier;
  return h ^ k;
}

constexpr uint32_t finish(uint32_t h) noexcept {
  h ^= h >> 13;
  h *= kMurmurMultiplier;
  return h ^ (h >> 15);
}

constexpr uint32_t byte_at(const char* bytes, size_t i) noexcept {
  return static_cast<unsigned char>(bytes[i]);
}

}  // namespace hash_detail

// MurmurHash2 of length bytes, seed 0, blocks read little-endian.
constexpr uint32_t murmur2(const char* bytes, size_t length) noexcept {
  using namespace hash_detail;
  uint32_t h = static_cast<uint32_t>(length);
  size_t i = 0;
  for (; length - i >= 4; i += 4) {
    const uint32_t k = byte_at(bytes, i) | byte_at(bytes, i + 1) << 8 |
                       byte_at(bytes, i + 2) << 16 | byte_at(bytes, i + 3) << 24;
    h = mix_block(h, k);
  }
  switch (length - i) {
    case 3:
      h ^= byte_at(bytes, i + 2) << 16;
      [[fallthrough]];
    case 2:
      h ^= byte_at(bytes, i + 1) << 8;
      [[fallthrough]];
    case 1:
      h ^= byte_at(bytes, i);
      h *= kMurmurMultiplier;
  }
  return finish(h);
}

// MurmurHash2 of a zero-terminated text, without its zero.
constexpr uint32_t murmur2(const char* text) noexcept {
  size_t length = 0;
  while (text[length] != '\0') ++length;
  return murmur2(text, length);
}

// MurmurHash2 of the 8 bytes of a then b, each little-endian.
constexpr uint32_t murmur2_pair(uint32_t a, uint32_t b) noexcept {
  using namespace hash_detail;
  return finish(mix_block(mix_block(8, a), b));
}

// One frame folded into the running stack hash h.
constexpr uint32_t stack_hash_step(uint32_t h, const char* name, uint64_t offset) noexcept {
  const uint32_t offset_hash =
      murmur2_pair(static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32));
  return murmur2_pair(murmur2_pair(h, murmur2(name)), offset_hash);
}

// The hash of frames 0 to n - 1; names[i] must be a text ("" for a frame
// without a name), never null.
constexpr uint32_t stack_hash(const char* const* names, const uint64_t* offsets,
                              size_t n) noexcept {
  uint32_t h = 0;
  for (size_t i = 0; i < n; ++i) h = stack_hash_step(h, names[i], offsets[i]);
  return h;
}

}  // namespace stacktally

#endif  // STACKTALLY_STACK_HASH_H
