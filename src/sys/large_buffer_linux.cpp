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

// A fixed threshold also stops the allocator from moving it.
void returnLargeBlocksWhenFreed() { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); }

}  // namespace qel
