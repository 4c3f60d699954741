#ifndef RATEWARDEN_CORE_KEY_HASH_H
#define RATEWARDEN_CORE_KEY_HASH_H

#include <cstdint>
#include <string_view>

namespace ratewarden {

// MurmurHash3 (x86, 32-bit) with seed 0x12345678. Keys of one to four bytes
// skip the block mixing: short keys are common (ids, codes) and the finaliser
// alone spreads them well enough.
//
// The table no longer places keys with it: its seed is public and the hash
// can be inverted block by block, so anyone can make any number of keys that
// share one value (bench/native/table_bench.cc `crafted` does). The table
// uses a hash keyed per table instead (placement_hash.h). This one stays as the stable,
// unkeyed hash: the same value in every process and run, for uses that need
// agreement rather than secrecy, and as the hash that the benchmark floods.
uint32_t keyHash(std::string_view key) noexcept;

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_KEY_HASH_H
