#ifndef RATEWARDEN_CORE_SIP_HASH_H
#define RATEWARDEN_CORE_SIP_HASH_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ratewarden {

// A 128-bit key for SipHash. A table draws its own at random, so that keys
// crafted to collide under one table's hash say nothing about another's.
struct SipKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;

  // From the operating system's random source (getrandom); should that fail,
  // from the clock and addresses, which still differ per table and process.
  static SipKey random() noexcept;
};

// SipHash with `CompressionRounds` rounds per 8-byte block and
// `FinalizationRounds` at the end: SipHash-1-3 for table placement (keyed,
// so that an attacker who does not know the key cannot aim keys at one slot,
// at about the cost of an unkeyed hash for short keys), SipHash-2-4 where the
// published test vectors check the implementation. Defined here, so that the
// table's lookups inline it.
template <int CompressionRounds, int FinalizationRounds>
uint64_t sipHash(const SipKey& key, std::string_view bytes) noexcept;

[[gnu::always_inline]] inline uint64_t sipHash13(const SipKey& key, std::string_view bytes) noexcept {
  return sipHash<1, 3>(key, bytes);
}

namespace sip_detail {

inline uint64_t rotl(uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

// Little-endian loads: x86 and arm64 hosts only.
inline uint64_t load64(const unsigned char* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t load32(const unsigned char* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The last `n & 7` bytes of a message of `n` bytes that end at `end`, as the
// low bytes of a word, read with at most two loads instead of a byte each.
// Loads may overlap bytes already hashed, never bytes outside the message.
inline uint64_t tailBytes(const unsigned char* end, size_t n) noexcept {
  const size_t r = n & 7;
  if (r == 0) return 0;
  if (n >= 8) return load64(end - 8) >> (64 - 8 * r);
  const unsigned char* p = end - r;
  if (r >= 4) return load32(p) | (load32(end - 4) << (8 * (r - 4)));
  return uint64_t(p[0]) | (uint64_t(p[r >> 1]) << (8 * (r >> 1))) | (uint64_t(end[-1]) << (8 * (r - 1)));
}

struct State {
  uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

}  // namespace sip_detail

template <int C, int D>
[[gnu::always_inline]] inline uint64_t sipHash(const SipKey& key, std::string_view bytes) noexcept {
  sip_detail::State s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
                      key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  const unsigned char* blocksEnd = p + (n & ~size_t(7));
  for (; p != blocksEnd; p += 8) {
    const uint64_t m = sip_detail::load64(p);
    s.v3 ^= m;
    for (int i = 0; i < C; ++i) s.round();
    s.v0 ^= m;
  }
  const uint64_t b = (static_cast<uint64_t>(n) << 56) | sip_detail::tailBytes(p + (n & 7), n);
  s.v3 ^= b;
  for (int i = 0; i < C; ++i) s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_SIP_HASH_H
