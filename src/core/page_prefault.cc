#include "core/page_prefault.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace ratewarden {
namespace {

// The smallest page of the systems we run on; larger pages are touched more
// than once, which is harmless.
constexpr size_t kPageBytes = 4096;

// Set once the kernel has refused the advice: it will refuse it every time.
std::atomic<bool> populateUnknown{false};

}  // namespace

void touchPagesForWrite(char* begin, size_t bytes) noexcept {
  for (char* p = begin; p < begin + bytes; p += kPageBytes) {
#if defined(__x86_64__) || defined(__i386__)
    // One instruction that reads and writes: a plain load first would map
    // the zero page, which is the fault this avoids.
    __asm__ volatile("orb $0, %0" : "+m"(*p));
#else
    __atomic_fetch_or(reinterpret_cast<unsigned char*>(p), 0, __ATOMIC_RELAXED);
#endif
  }
}

void prefaultForWrite(char* begin, size_t bytes) noexcept {
  if (bytes == 0) return;
  if (!populateUnknown.load(std::memory_order_relaxed)) {
    if (madvise(begin, bytes, MADV_POPULATE_WRITE) == 0 || errno != EINVAL) return;
    populateUnknown.store(true, std::memory_order_relaxed);
  }
  touchPagesForWrite(begin, bytes);
}

}  // namespace ratewarden
