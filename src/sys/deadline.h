// Deadlines from limits the agent chooses. A limit is clamped before it is
// added to the clock: a huge one would overflow it and end the wait at once.
#pragma once

#include <algorithm>
#include <chrono>

namespace qel {

// The longest limit honoured; anything longer waits this long.
inline constexpr std::chrono::seconds kLongestLimit = std::chrono::hours(24 * 366);

// The moment `limit` from now; a negative limit is now.
inline std::chrono::steady_clock::time_point deadlineAfter(std::chrono::seconds limit) {
  return std::chrono::steady_clock::now() + std::clamp(limit, std::chrono::seconds(0), kLongestLimit);
}

}  // namespace qel
