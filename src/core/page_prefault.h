#ifndef RATEWARDEN_CORE_PAGE_PREFAULT_H
#define RATEWARDEN_CORE_PAGE_PREFAULT_H

#include <cstddef>

namespace ratewarden {

// Faults the pages of [begin, begin + bytes) in for writing ahead of the
// writes that will need them, leaving every byte as it is. A first read of a
// fresh anonymous page maps the shared zero page, and the write after it
// faults a second time, copies, and flushes the old mapping from every CPU
// the process runs on; faulting the page in for writing at once costs one
// fault, and a batch of them in the kernel less still.
//
// `begin` must be page-aligned, in a private writable mapping. Uses
// madvise(MADV_POPULATE_WRITE); where the kernel does not know it (before
// Linux 5.14), touchPagesForWrite. A failure of any other kind (no memory,
// a signal) leaves the pages to fault on first use as they would have.
void prefaultForWrite(char* begin, size_t bytes) noexcept;

// The same by one read-modify-write instruction per page, which the CPU
// reports to the kernel as a write.
void touchPagesForWrite(char* begin, size_t bytes) noexcept;

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_PAGE_PREFAULT_H
