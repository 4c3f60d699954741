// The keyed hash: the reference vectors, and what the per-table key changes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/sip_hash.h"

namespace ratewarden {
namespace {

SipKey referenceKey() {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i);
  SipKey key;
  std::memcpy(&key.k0, bytes, 8);
  std::memcpy(&key.k1, bytes + 8, 8);
  return key;
}

TEST(SipHash, GivesTheReferenceVectorsOfSipHash24) {
  // Key 00..0f, message 00..n-1, from the SipHash paper's test vectors.
  const uint64_t expected[] = {0x726fdb47dd0e0e31ull, 0x74f839c593dc67fdull, 0x0d6c8009d9a94f5aull,
                               0x85676696d7fb7e2dull, 0xcf2794e0277187b7ull, 0x18765564cd99a68dull,
                               0xcbc9466e58fee3ceull, 0xab0200f58b01d137ull, 0x93f5f5799a932462ull,
                               0x9e0082df0ba9e4b0ull};
  std::string message;
  for (uint64_t want : expected) {
    EXPECT_EQ((sipHash<2, 4>(referenceKey(), message)), want) << message.size() << " bytes";
    message.push_back(static_cast<char>(message.size()));
  }
}

// SipHash as its paper writes it, a byte at a time, to check the word loads
// of the last partial block against.
uint64_t bytewiseSipHash(const SipKey& key, const unsigned char* m, size_t n, int c, int d) {
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  uint64_t v0 = key.k0 ^ 0x736f6d6570736575ull, v1 = key.k1 ^ 0x646f72616e646f6dull;
  uint64_t v2 = key.k0 ^ 0x6c7967656e657261ull, v3 = key.k1 ^ 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  for (size_t block = 0; block <= n / 8; ++block) {
    uint64_t w = 0;
    const size_t bytes = block < n / 8 ? 8 : n % 8;
    for (size_t i = 0; i < bytes; ++i) w |= uint64_t(m[block * 8 + i]) << (8 * i);
    if (block == n / 8) w |= uint64_t(n) << 56;
    v3 ^= w;
    for (int i = 0; i < c; ++i) round();
    v0 ^= w;
  }
  v2 ^= 0xff;
  for (int i = 0; i < d; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

TEST(SipHash, EveryLengthAndAlignmentAgreesWithTheBytewiseForm) {
  // The last partial block is read with overlapping word loads: each of its
  // sizes, from any alignment, must give the bytes themselves.
  const SipKey key{0x9e3779b97f4a7c15ull, 0xd1b54a32d192ed03ull};
  unsigned char buffer[80];
  for (size_t i = 0; i < sizeof buffer; ++i) buffer[i] = static_cast<unsigned char>(i * 151 + 7);
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t n = 0; n + offset <= sizeof buffer && n <= 64; ++n) {
      const std::string_view m(reinterpret_cast<const char*>(buffer + offset), n);
      const auto* bytes = buffer + offset;
      EXPECT_EQ(sipHash13(key, m), bytewiseSipHash(key, bytes, n, 1, 3)) << n << " bytes at +" << offset;
      EXPECT_EQ((sipHash<2, 4>(key, m)), bytewiseSipHash(key, bytes, n, 2, 4)) << n << " bytes at +" << offset;
    }
  }
}

TEST(SipHash, TheKeyAndEveryByteChangeTheHash) {
  const SipKey a = referenceKey();
  SipKey b = a;
  b.k1 ^= 1;
  EXPECT_NE(sipHash13(a, "user:1"), sipHash13(b, "user:1"));
  EXPECT_NE(sipHash13(a, std::string("a\0", 2)), sipHash13(a, "a"));
  EXPECT_NE(sipHash13(a, "abcdefgh"), sipHash13(a, "abcdefgi"));
}

TEST(SipHash, RandomKeysDiffer) {
  const SipKey a = SipKey::random(), b = SipKey::random();
  EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
}

}  // namespace
}  // namespace ratewarden
