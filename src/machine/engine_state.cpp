/*
 * Tracks session launches by base name and stops them in two phases. Lookups and counts run under
 * mu_. stop and stopAll copy the launches out, release the lock, and then signal and wait through
 * stopAndWait, so a slow child never blocks other callers. Every signal goes through
 * signalIfRunning, which skips children already marked ended.
 */
#include "machine/engine_state.h"

#include <algorithm>

#include "machine/session_child.h"
#include "sys/files.h"
#include "sys/process_tree.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

// Signals every child still running; a marked one is never signalled.
void signalAll(const std::vector<std::shared_ptr<SessionChild>>& children, const Signaller& signal, bool hard) {
  for (const auto& child : children) child->signalIfRunning([&](pid_t pid) { signal(pid, hard); });
}

// Whether all of them ended before the deadline.
bool waitAll(const std::vector<std::shared_ptr<SessionChild>>& children, Clock::time_point deadline) {
  for (const auto& child : children) {
    // The remainder is recomputed for each child, so all children share one deadline. A negative
    // remainder becomes zero, which still returns true for a child that has already ended.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!child->waitEnded(std::max(left, std::chrono::milliseconds(0)))) return false;
  }
  return true;
}

}  // namespace

EngineState::EngineState(Signaller signal, StopLimits limits)
    : started(std::chrono::system_clock::now()),
      signal_(signal ? std::move(signal) : Signaller([](pid_t pid, bool hard) { killTree(pid, hard); })),
      limits_(limits) {}

void EngineState::add(const std::string& name, std::shared_ptr<SessionChild> child) {
  std::lock_guard<std::mutex> lock(mu_);
  children_[baseName(name)].push_back(std::move(child));
}

std::optional<pid_t> EngineState::alive(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = children_.find(baseName(name));
  if (it == children_.end()) return std::nullopt;
  // Searching from the back finds the newest live launch: with launches 101 and then 102 both
  // alive, the result is 102.
  for (auto child = it->second.rbegin(); child != it->second.rend(); ++child)
    if ((*child)->running()) return (*child)->pid();
  return std::nullopt;
}

int EngineState::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  int count = 0;
  for (const auto& [name, launches] : children_)
    for (const auto& child : launches) count += child->running() ? 1 : 0;
  return count;
}

bool EngineState::stop(const std::string& name) {
  std::vector<std::shared_ptr<SessionChild>> launches;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = children_.find(baseName(name));
    if (it == children_.end()) return false;
    // The launches are copied so that signalling and waiting happen without the lock.
    launches = it->second;
  }
  stopAndWait(launches, signal_, limits_);
  std::lock_guard<std::mutex> lock(mu_);
  // A launch recorded while this one was stopping stays.
  auto it = children_.find(baseName(name));
  if (it != children_.end()) {
    // Only the launches this call stopped are removed, matched by pointer.
    std::erase_if(it->second, [&](const auto& child) {
      return std::find(launches.begin(), launches.end(), child) != launches.end();
    });
    if (it->second.empty()) children_.erase(it);
  }
  return true;
}

void EngineState::stopAll() {
  std::vector<std::shared_ptr<SessionChild>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [name, launches] : children_) all.insert(all.end(), launches.begin(), launches.end());
    // The table is emptied before stopping, so running() reads 0 afterwards whatever became of the
    // children.
    children_.clear();
  }
  stopAndWait(all, signal_, limits_);
}

void stopAndWait(const std::vector<std::shared_ptr<SessionChild>>& children, const Signaller& signal,
                 StopLimits limits) {
  signalAll(children, signal, false);
  // This returns early when all children ended within term; otherwise only those still unmarked
  // receive the kill signal.
  if (waitAll(children, Clock::now() + limits.term)) return;
  signalAll(children, signal, true);
  (void)waitAll(children, Clock::now() + limits.kill);
}

}  // namespace qel
