/*
 * Hashes a key to 32 bits by mixing in its whole 4-byte blocks, then the bytes left over, then its
 * length; short keys go straight to the final mix.
 */
#include "core/key_hash.h"

#include <cstring>

namespace ratewarden {
namespace {

constexpr uint32_t kSeed = 0x12345678;
constexpr uint32_t kC1 = 0xcc9e2d51;
constexpr uint32_t kC2 = 0x1b873593;

// `r` must be 1 to 31, as a shift by 32 is undefined.
inline uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline uint32_t finalMix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

inline uint32_t mixK(uint32_t k) {
  k *= kC1;
  k = rotl(k, 15);
  return k * kC2;
}

}  // namespace

uint32_t keyHash(std::string_view key) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
  const size_t n = key.size();
  uint32_t h = kSeed;

  if (n <= 4) {
    for (size_t i = 0; i < n; ++i) h ^= static_cast<uint32_t>(bytes[i]) << (8 * i);
    // The length separates keys that differ only in trailing zero bytes, which leave `h`
    // unchanged.
    return finalMix(h ^ static_cast<uint32_t>(n));
  }

  const size_t blocks = n / 4;
  for (size_t i = 0; i < blocks; ++i) {
    uint32_t k;
    std::memcpy(&k, bytes + 4 * i, 4);  // little-endian hosts only, as x86 and arm64 are
    h ^= mixK(k);
    h = rotl(h, 13);
    h = h * 5 + 0xe6546b64;
  }

  const unsigned char* tail = bytes + 4 * blocks;
  uint32_t k = 0;
  // A 7-byte key has one block and three tail bytes: the cases fall through, gathering them into
  // `k`, which is mixed once.
  switch (n & 3) {
    case 3: k ^= static_cast<uint32_t>(tail[2]) << 16; [[fallthrough]];
    case 2: k ^= static_cast<uint32_t>(tail[1]) << 8; [[fallthrough]];
    case 1: k ^= tail[0]; h ^= mixK(k);
  }
  return finalMix(h ^ static_cast<uint32_t>(n));
}

}  // namespace ratewarden
