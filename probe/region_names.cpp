/*
 * Parses a key from the environment and hashes it with a pid and an index into region numbers.
 * Until load_key() has stored one, keyed() computes from zero, which have_key() tells apart.
 */
#include "region_names.h"

#include <stdint.h>
#include <stdlib.h>

namespace probe::region_names {
namespace {

uint64_t g_key = 0;
bool g_have_key = false;

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

void load_key() {
  const char* text = getenv("STACKTALLY_PROBE_MIRROR_KEY");
  if (text == nullptr) return;
  uint64_t key = 0;
  int digits = 0;
  for (const char* c = text; *c != '\0'; ++c, ++digits) {
    const int v = *c >= '0' && *c <= '9' ? *c - '0' : *c >= 'a' && *c <= 'f' ? *c - 'a' + 10 : -1;
    // An uppercase letter or a seventeenth digit ends the parse with the stored key untouched.
    if (v < 0 || digits == 16) return;
    key = key << 4 | static_cast<uint64_t>(v);
  }
  if (digits != 16) return;
  g_key = key;
  g_have_key = true;
}

bool have_key() { return g_have_key; }

unsigned keyed(pid_t pid, unsigned i) {
  // The key goes in twice, so that one number seen gives no other away
  // without it.
  const uint64_t h = mix(mix(g_key ^ (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 8) ^ i) + g_key);
  constexpr unsigned kSpan = 1u << 24;
  // Each i has its own block of 2^24 numbers: i = 1 gives 16778216 to 33555431, above all of i =
  // 0.
  return kPlain + i * kSpan + static_cast<unsigned>(h & (kSpan - 1));
}

}  // namespace probe::region_names
