/*
 * Hands out key bytes by moving a pointer through mapped chunks. New keys come from the chunk
 * `allocate` mapped last; `reserveForMoves` maps a separate one, so neither uses up the other's
 * room. Both kinds go into one list, which `unmapAll` walks.
 */
#include "core/key_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace ratewarden {
namespace {

constexpr size_t kPageBytes = 4096;
// Chunks grow with the arena, from a page (a table with a few long keys)
// to 1 MiB (a million of them take some tens of chunks).
constexpr size_t kFirstChunkBytes = kPageBytes;
constexpr size_t kLargestChunkBytes = size_t(1) << 20;

size_t roundedToPages(size_t bytes) {
  // Stops the addition below from wrapping to a tiny size.
  if (bytes > SIZE_MAX - kPageBytes) throw std::bad_alloc();
  return (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
}

KeyArena::Chunk map(size_t bytes) {
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  return {static_cast<char*>(memory), bytes};
}

}  // namespace

void KeyArena::addChunk(Chunk chunk) {
  // If the list cannot grow, nothing else would hold this mapping, so it is released here.
  try {
    chunks_.push_back(chunk);
  } catch (...) {
    munmap(chunk.base, chunk.bytes);
    throw;
  }
  mappedBytes_ += chunk.bytes;
}

char* KeyArena::allocate(size_t bytes) {
  if (bytes > left_) {
    // As much again as is mapped already, so small keys alone give chunks of 4096, 4096, 8192,
    // then 16384 bytes. The old chunk's unused end is abandoned.
    const size_t grown = std::min(std::max(mappedBytes_, kFirstChunkBytes), kLargestChunkBytes);
    const Chunk chunk = map(roundedToPages(std::max(bytes, grown)));
    addChunk(chunk);
    next_ = chunk.base;
    left_ = chunk.bytes;
  }
  char* at = next_;
  next_ += bytes;
  left_ -= bytes;
  return at;
}

void KeyArena::reserveForMoves(size_t bytes) {
  if (bytes == 0) return;
  const Chunk chunk = map(roundedToPages(bytes));
  addChunk(chunk);
  reservedNext_ = chunk.base;
}

void KeyArena::unmapAll() noexcept {
  for (const Chunk& c : chunks_) munmap(c.base, c.bytes);
  clear();
}

}  // namespace ratewarden
