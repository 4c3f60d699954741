#include "core/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace ratewarden {
namespace {

// Every object of this module shares one prefix, so that a user's name never
// lands on another program's object.
constexpr char kPrefix[] = "/ratewarden.";

bool plainNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::runtime_error failure(const std::string& what, std::string_view name, int error) {
  return std::runtime_error(what + " shared memory object '" + std::string(name) +
                            "': " + std::strerror(error));
}

// Free bytes of the file system that holds `fd`, for an error message.
size_t freeBytes(int fd) noexcept {
  struct statvfs fs;
  if (::fstatvfs(fd, &fs) != 0) return 0;
  return static_cast<size_t>(fs.f_bavail) * static_cast<size_t>(fs.f_frsize);
}

std::string mebibytes(size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

std::runtime_error noRoom(std::string_view name, size_t needed, size_t free) {
  return std::runtime_error(
      "shared memory object '" + std::string(name) + "' needs " + std::to_string(needed) + " bytes (" +
      mebibytes(needed) + "), but /dev/shm has " + std::to_string(free) + " bytes (" + mebibytes(free) +
      ") free: give it more room (docker run --shm-size, or a Kubernetes emptyDir with medium: Memory "
      "mounted at /dev/shm) or ask for a smaller sharedMemory.bucketCount");
}

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

void SharedMemory::checkName(std::string_view name) {
  bool plain = !name.empty() && name.size() <= kMaxNameLength && name[0] != '.';
  for (char c : name) plain = plain && plainNameCharacter(c);
  if (!plain) {
    throw std::invalid_argument(
        "sharedMemory.name must be 1 to 64 letters, digits, '.', '_' or '-', not starting with '.'");
  }
}

std::string SharedMemory::objectName(std::string_view name) {
  return kPrefix + std::string(name);
}

std::unique_ptr<SharedMemory> SharedMemory::create(std::string_view name, size_t bytes) {
  const std::string path = objectName(name);
  Descriptor fd(::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == EEXIST) throw std::system_error(EEXIST, std::generic_category());
    throw failure("cannot create", name, errno);
  }
  // The pages are reserved, not only the size set: a sparse object that does
  // not fit is only found out by a SIGBUS at the first write to a page that
  // the file system cannot supply. The size is set by the reservation, once
  // it has all succeeded, so openers wait for a whole object.
  int error;
  while ((error = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(bytes))) == EINTR) {
  }
  if (error != 0) {
    const size_t free = freeBytes(fd.get());
    ::shm_unlink(path.c_str());
    if (error == ENOSPC || error == ENOMEM || error == EFBIG) throw noRoom(name, bytes, free);
    throw failure("cannot reserve", name, error);
  }
  void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (data == MAP_FAILED) {
    error = errno;
    ::shm_unlink(path.c_str());
    throw failure("cannot map", name, error);
  }
  return std::unique_ptr<SharedMemory>(new SharedMemory(data, bytes));
}

std::unique_ptr<SharedMemory> SharedMemory::openExisting(std::string_view name) {
  const std::string path = objectName(name);
  Descriptor fd(::shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0));
  if (fd.get() < 0) {
    if (errno == ENOENT) return nullptr;
    throw failure("cannot open", name, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw failure("cannot inspect", name, errno);
  // A table that someone else can write could admit anything; one that they
  // can read tells them which clients are limited.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    throw std::runtime_error("shared memory object '" + std::string(name) +
                             "' belongs to another user or is open to other users");
  }
  if (st.st_size == 0) return nullptr;
  const size_t bytes = static_cast<size_t>(st.st_size);
  void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (data == MAP_FAILED) throw failure("cannot map", name, errno);
  return std::unique_ptr<SharedMemory>(new SharedMemory(data, bytes));
}

bool SharedMemory::unlink(std::string_view name) {
  checkName(name);
  if (::shm_unlink(objectName(name).c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw failure("cannot remove", name, errno);
}

SharedMemory::~SharedMemory() { ::munmap(data_, size_); }

}  // namespace ratewarden
