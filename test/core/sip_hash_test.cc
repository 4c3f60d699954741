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
