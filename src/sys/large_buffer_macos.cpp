#include "sys/large_buffer.h"

namespace qel {

// The system chooses its page sizes itself.
void reserveLarge(std::string& s, size_t bytes) { s.reserve(bytes); }

// The system's allocator returns large freed blocks by itself.
void returnLargeBlocksWhenFreed() {}

}  // namespace qel
