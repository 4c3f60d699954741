#ifndef RATEWARDEN_CORE_KEY_HASH_H
#define RATEWARDEN_CORE_KEY_HASH_H

#include <cstdint>
#include <string_view>

namespace ratewarden {

// MurmurHash3 (x86, 32-bit) with seed 0x12345678. Keys of one to four bytes
// skip the block mixing: short keys are common (ids, codes) and the finaliser
// alone spreads them well enough.
uint32_t keyHash(std::string_view key) noexcept;

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_KEY_HASH_H
