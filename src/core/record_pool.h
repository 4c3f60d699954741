#ifndef RATEWARDEN_CORE_RECORD_POOL_H
#define RATEWARDEN_CORE_RECORD_POOL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace ratewarden {

// Records of one type under 32-bit ids (0 is never an id), in chunks that
// never move: adding a record costs O(1) and never copies the others, so a
// pool of millions grows without a pause. Freed ids are reused first.
// Single-threaded.
template <typename T>
class RecordPool {
 public:
  static constexpr uint32_t kChunkRecords = 1024;

  // Stores `value` and gives its id. Throws std::bad_alloc (the pool is then
  // as it was) or std::length_error past 2^32 - 1 records.
  uint32_t add(T value) {
    if (freeHead_ == 0) grow();
    const uint32_t id = freeHead_;
    Cell& c = cell(id);
    freeHead_ = c.nextFree;
    c.value = std::move(value);
    c.nextFree = kInUse;
    ++size_;
    return id;
  }

  // Drops the record of `id` (its memory goes back to T's default).
  void remove(uint32_t id) noexcept {
    Cell& c = cell(id);
    c.value = T{};
    c.nextFree = freeHead_;
    freeHead_ = id;
    --size_;
  }

  T& operator[](uint32_t id) noexcept { return cell(id).value; }
  const T& operator[](uint32_t id) const noexcept { return const_cast<RecordPool*>(this)->cell(id).value; }
  bool holds(uint32_t id) const noexcept {
    return id != 0 && id - 1 < chunks_.size() * size_t(kChunkRecords) &&
           const_cast<RecordPool*>(this)->cell(id).nextFree == kInUse;
  }

  size_t size() const noexcept { return size_; }
  size_t memoryBytes() const noexcept {
    return chunks_.size() * (sizeof(Cell) * kChunkRecords) + chunks_.capacity() * sizeof(void*);
  }

 private:
  static constexpr uint32_t kInUse = 0xffffffffu;
  struct Cell {
    T value{};
    uint32_t nextFree = 0;
  };

  Cell& cell(uint32_t id) noexcept {
    return chunks_[(id - 1) / kChunkRecords][(id - 1) % kChunkRecords];
  }

  void grow() {
    const size_t first = chunks_.size() * size_t(kChunkRecords) + 1;
    if (first + kChunkRecords > kInUse) throw std::length_error("too many records");
    std::unique_ptr<Cell[]> chunk(new Cell[kChunkRecords]);
    chunks_.push_back(std::move(chunk));
    // Thread the new cells onto the free list, lowest id first.
    Cell* cells = chunks_.back().get();
    for (uint32_t i = 0; i < kChunkRecords; ++i) {
      cells[i].nextFree = i + 1 < kChunkRecords ? static_cast<uint32_t>(first + i + 1) : 0;
    }
    freeHead_ = static_cast<uint32_t>(first);
  }

  std::vector<std::unique_ptr<Cell[]>> chunks_;
  uint32_t freeHead_ = 0;
  size_t size_ = 0;
};

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_RECORD_POOL_H
