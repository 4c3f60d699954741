#ifndef RATEWARDEN_CORE_SHARED_MEMORY_H
#define RATEWARDEN_CORE_SHARED_MEMORY_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ratewarden {

// A POSIX shared-memory object mapped read-write into this process. The
// object's name is derived from a user-chosen plain name, so that names given
// by users never reach the file system as paths. The mapping knows nothing of
// what the bytes mean: every process that maps them may write anything, so
// whoever reads them must bound what it reads.
class SharedMemory {
 public:
  static constexpr size_t kMaxNameLength = 64;

  // Throws std::invalid_argument unless `name` is 1 to kMaxNameLength
  // letters, digits, '.', '_' or '-', not starting with '.'.
  static void checkName(std::string_view name);

  // The name handed to shm_open for a checked `name`.
  static std::string objectName(std::string_view name);

  // Creates the object with `bytes` zero bytes (mode 0600), every page of
  // them reserved, and maps it, or fails with std::system_error(EEXIST) when
  // it exists already. Any other failure throws std::runtime_error, one that
  // gives the size needed and the free space when they do not fit; a
  // half-made object is removed again.
  static std::unique_ptr<SharedMemory> create(std::string_view name, size_t bytes);

  // Maps the existing object whole. Returns null when it does not exist, or
  // exists but its creator has not sized it yet (size 0). Throws
  // std::runtime_error when it belongs to another user or is open to others.
  static std::unique_ptr<SharedMemory> openExisting(std::string_view name);

  // Removes the name; processes that map the object keep their mapping until
  // they unmap it. False when there was no such object.
  static bool unlink(std::string_view name);

  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  void* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }

 private:
  SharedMemory(void* data, size_t size) noexcept : data_(data), size_(size) {}

  void* data_;
  size_t size_;
};

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_SHARED_MEMORY_H
