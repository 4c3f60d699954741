#include "core/sip_hash.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>

namespace ratewarden {
namespace {

inline uint64_t rotl(uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipState {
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

inline uint64_t load64(const unsigned char* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);  // little-endian hosts only, as x86 and arm64 are
  return v;
}

uint64_t mix(uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  return x ^ (x >> 33);
}

}  // namespace

template <int C, int D>
uint64_t sipHash(const SipKey& key, std::string_view bytes) noexcept {
  SipState s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
             key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  const unsigned char* end = p + (n & ~size_t(7));
  for (; p != end; p += 8) {
    const uint64_t m = load64(p);
    s.v3 ^= m;
    for (int i = 0; i < C; ++i) s.round();
    s.v0 ^= m;
  }
  uint64_t b = static_cast<uint64_t>(n) << 56;
  switch (n & 7) {
    case 7: b |= uint64_t(p[6]) << 48; [[fallthrough]];
    case 6: b |= uint64_t(p[5]) << 40; [[fallthrough]];
    case 5: b |= uint64_t(p[4]) << 32; [[fallthrough]];
    case 4: b |= uint64_t(p[3]) << 24; [[fallthrough]];
    case 3: b |= uint64_t(p[2]) << 16; [[fallthrough]];
    case 2: b |= uint64_t(p[1]) << 8; [[fallthrough]];
    case 1: b |= uint64_t(p[0]);
  }
  s.v3 ^= b;
  for (int i = 0; i < C; ++i) s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template uint64_t sipHash<1, 3>(const SipKey&, std::string_view) noexcept;
template uint64_t sipHash<2, 4>(const SipKey&, std::string_view) noexcept;

SipKey SipKey::random() noexcept {
  SipKey key;
  unsigned char buf[16];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == sizeof buf) {
    std::memcpy(&key.k0, buf, 8);
    std::memcpy(&key.k1, buf + 8, 8);
    return key;
  }
  static uint64_t counter = 0;
  const uint64_t t = static_cast<uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  key.k0 = mix(t ^ reinterpret_cast<uintptr_t>(&key));
  key.k1 = mix(key.k0 ^ reinterpret_cast<uintptr_t>(&counter) ^ ++counter);
  return key;
}

}  // namespace ratewarden
