// Room for large texts held in memory: a file read whole, a long reply. The
// first touch of fresh memory costs a page fault per 4 KiB page, which under
// virtualization takes microseconds; filling 100 MB that way took longer than
// reading the file. Large room is asked for in 2 MiB pages where the system
// offers them.
#pragma once

#include <cstddef>
#include <string>

namespace qel {

// As s.reserve(bytes), with a large room backed by large pages where possible.
void reserveLarge(std::string& s, size_t bytes);

// Makes large blocks go back to the system when freed. By default the
// allocator raises its bar for that as blocks are freed, after which a 30 MB
// reply stays resident for the rest of the process. Call once at start-up.
void returnLargeBlocksWhenFreed();

}  // namespace qel
