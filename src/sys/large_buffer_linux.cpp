#include "sys/large_buffer.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace qel {
namespace {

constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
constexpr size_t kWorthIt = size_t{8} << 20;  // below this the faults cost little

}  // namespace

void reserveLarge(std::string& s, size_t bytes) {
  s.reserve(bytes);
  if (s.capacity() < kWorthIt) return;
  // Only whole large pages inside the room: advice is per page, and the room's
  // edges may share a page with other allocations.
  auto begin = reinterpret_cast<uintptr_t>(s.data());
  uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
  uintptr_t last = (begin + s.capacity()) & ~(kLargePage - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // only a hint
}

// Blocks from 8 MiB on come from the system (in large pages when reserved
// here) and go back to it when freed; smaller ones are reused from the heap,
// which keeps up to twice that free, as glibc's own rule would. Fixed values
// stop glibc from raising both as large blocks are freed.
void returnLargeBlocksWhenFreed() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kWorthIt));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kWorthIt));
}

}  // namespace qel
