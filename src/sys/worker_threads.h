// Jobs that each run on a thread of their own, as with a detached std::thread,
// but on threads that are kept a while after their job ends and reused by the
// next one: starting a thread costs more than most of the jobs it runs. No job
// ever waits for another; with no thread idle a new one starts. Thread-safe.
#pragma once

#include <functional>

namespace qel {

// Runs `job` on an idle kept thread or a new one. Throws std::system_error,
// as std::thread does, when no thread can be started.
void runOnOwnThread(std::function<void()> job);

}  // namespace qel
