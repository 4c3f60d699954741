#ifndef RATEWARDEN_CORE_SIP_HASH_H
#define RATEWARDEN_CORE_SIP_HASH_H

#include <cstdint>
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
// published test vectors check the implementation.
template <int CompressionRounds, int FinalizationRounds>
uint64_t sipHash(const SipKey& key, std::string_view bytes) noexcept;

inline uint64_t sipHash13(const SipKey& key, std::string_view bytes) noexcept {
  return sipHash<1, 3>(key, bytes);
}

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_SIP_HASH_H
