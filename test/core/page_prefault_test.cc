// Faulting pages in ahead of writes: every byte stays as it was, whichever
// way the pages are faulted in, and every page ends up resident.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/page_prefault.h"

namespace ratewarden {
namespace {

constexpr size_t kPages = 64;
constexpr size_t kPage = 4096;

size_t residentPages(char* base, size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((bytes + page - 1) / page);
  if (mincore(base, bytes, in.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n * page / kPage;
}

TEST(PagePrefault, KeepsEveryByteAndLeavesEveryPageResident) {
  using Prefault = void (*)(char*, size_t);
  const std::pair<const char*, Prefault> ways[] = {{"madvise or fallback", &prefaultForWrite},
                                                   {"one write per page", &touchPagesForWrite}};
  for (auto [name, prefault] : ways) {
    const size_t bytes = kPages * kPage;
    char* base = static_cast<char*>(
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    // Live data on some pages already, the way inserts land during a rebuild,
    // and a page that only a read has mapped (the zero page).
    std::memset(base + 3 * kPage + 100, 0x5a, 300);
    base[17 * kPage] = 1;
    base[kPage * 40 - 1] = static_cast<char>(0xff);
    volatile char read = base[50 * kPage];
    (void)read;

    prefault(base, bytes);

    EXPECT_EQ(residentPages(base, bytes), kPages) << name;
    for (size_t i = 0; i < bytes; ++i) {
      char want = 0;
      if (i >= 3 * kPage + 100 && i < 3 * kPage + 400) want = 0x5a;
      if (i == 17 * kPage) want = 1;
      if (i == kPage * 40 - 1) want = static_cast<char>(0xff);
      ASSERT_EQ(base[i], want) << name << " at byte " << i;
    }
    munmap(base, bytes);
  }
}

}  // namespace
}  // namespace ratewarden
