#ifndef RATEWARDEN_CORE_PLACEMENT_HASH_H
#define RATEWARDEN_CORE_PLACEMENT_HASH_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/sip_hash.h"

namespace ratewarden {

// Where a table places a key: a fast keyed hash (a few multiplies, about a
// third of SipHash-1-3's cost on short keys) until the table sees a probe far
// longer than chance makes, then SipHash-1-3 under a fresh key for good.
//
// The fast hash is keyed by the table's random key, so that keys aimed at one
// table do not collide in another, but it is not a pseudo-random function: an
// attacker who learnt the key, or a weakness of the construction, could make
// many keys share a probe path. That shows as over-long probes, which the
// table watches for on every insert (slot_table.h); SipHash then holds where
// no such keys can be made without the key.
enum class PlacementHash : uint8_t { kFast, kSip };

namespace placement_detail {

constexpr uint64_t kP0 = 0xa0761d6478bd642full;
constexpr uint64_t kP1 = 0xe7037ed1a0b428dbull;
constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ull;

// The 128-bit product of a and b, its halves folded into one word.
inline uint64_t fold(uint64_t a, uint64_t b) noexcept {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

using sip_detail::load32;
using sip_detail::load64;

}  // namespace placement_detail

// The fast keyed hash. Keys of up to 16 bytes take two multiplies; longer
// ones one more per 16 bytes. Every byte and the length count.
[[gnu::always_inline]] inline uint64_t fastKeyedHash(const SipKey& key, std::string_view bytes) noexcept {
  using namespace placement_detail;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  uint64_t seed = key.k0 ^ kP0;
  uint64_t a = 0, b = 0;
  if (n <= 16) {
    if (n >= 4) {
      // Two overlapping pairs of 4-byte loads cover any length from 4 to 16.
      const size_t mid = (n >> 3) << 2;
      a = (load32(p) << 32) | load32(p + mid);
      b = (load32(p + n - 4) << 32) | load32(p + n - 4 - mid);
    } else if (n > 0) {
      a = (uint64_t(p[0]) << 16) | (uint64_t(p[n >> 1]) << 8) | p[n - 1];
    }
  } else {
    for (; n > 16; p += 16, n -= 16) seed = fold(load64(p) ^ kP1 ^ key.k1, load64(p + 8) ^ seed);
    a = load64(p + n - 16);
    b = load64(p + n - 8);
  }
  return fold(kP2 ^ bytes.size() ^ key.k1, fold(a ^ kP1 ^ key.k1, b ^ seed));
}

inline uint64_t placementHash(PlacementHash kind, const SipKey& key, std::string_view bytes) noexcept {
  return kind == PlacementHash::kFast ? fastKeyedHash(key, bytes) : sipHash13(key, bytes);
}

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_PLACEMENT_HASH_H
