/*
 * Draws hash keys: 16 bytes from getrandom when it delivers them all, otherwise two words mixed
 * from the clock, addresses and a counter.
 */
#include "core/sip_hash.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>

namespace ratewarden {
namespace {

uint64_t mix(uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  return x ^ (x >> 33);
}

}  // namespace

SipKey SipKey::random() noexcept {
  SipKey key;
  unsigned char buf[16];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    // Ends the loop at the first failure; bytes already read are then left unused by the fallback.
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
  // The counter changes the input even when clock and stack address repeat.
  key.k1 = mix(key.k0 ^ reinterpret_cast<uintptr_t>(&counter) ^ ++counter);
  return key;
}

}  // namespace ratewarden
