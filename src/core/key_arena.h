#ifndef RATEWARDEN_CORE_KEY_ARENA_H
#define RATEWARDEN_CORE_KEY_ARENA_H

#include <cstddef>
#include <vector>

namespace ratewarden {

// The bytes of the out-of-line keys of one array of a slot table, handed out
// one after another from chunks of anonymous memory and never freed one by
// one. A key that goes leaves its bytes behind until the array's next
// rebuild, which copies the keys still live into the next array's arena;
// the whole arena then goes back to the system with the array. With malloc,
// the bytes of a burst of keys that went would stay in the process: the few
// keys left among them pin their pages, and the allocator keeps the rest
// unless trimmed, which walks the whole heap at once.
//
// Moves of a rebuild cannot fail: `reserveForMoves` maps, ahead of the
// rebuild, room for every key it will copy, and `takeReserved` hands that
// room out. Single-threaded, as its table. Plain data: its owner unmaps it
// (`unmapAll`) or hands its chunks on (`chunks`), exactly once.
class KeyArena {
 public:
  struct Chunk {
    char* base;
    size_t bytes;
  };

  // Room for `bytes` key bytes. Throws std::bad_alloc, leaving the arena
  // as it was.
  char* allocate(size_t bytes);
  // Maps one chunk of `bytes` (none for zero) for takeReserved. Throws
  // std::bad_alloc, leaving the arena as it was.
  void reserveForMoves(size_t bytes);
  // Room for `bytes` of the reserved chunk; the reservation covers them.
  char* takeReserved(size_t bytes) noexcept {
    char* at = reservedNext_;
    reservedNext_ += bytes;
    return at;
  }

  size_t mappedBytes() const noexcept { return mappedBytes_; }
  const std::vector<Chunk>& chunks() const noexcept { return chunks_; }
  void unmapAll() noexcept;
  // Forgets its chunks, once handed on.
  void clear() noexcept { *this = KeyArena(); }

 private:
  void addChunk(Chunk chunk);

  std::vector<Chunk> chunks_;
  char* next_ = nullptr;
  size_t left_ = 0;
  char* reservedNext_ = nullptr;
  size_t mappedBytes_ = 0;
};

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_KEY_ARENA_H
