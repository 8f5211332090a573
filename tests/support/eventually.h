// Waits for a condition, with a bound: how the end-to-end tests wait for what
// another process does, never with a fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qel::testing {

// True as soon as `cond` holds; false if it still does not after `bound`.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace qel::testing
