/*
 * Keeps the session's mode and its questions. Each Ask holds one decision slot and a count of
 * current waiters, both under its own mutex. Control keeps open asks oldest first, plus a deque of
 * settled asks whose decision nobody took. open finds or creates an ask, settle removes it and
 * delivers the decision while holding Control's lock, and the asking side takes the decision
 * through Ask::await. Control's lock is taken before an Ask's, in settle and open, and Ask::await
 * takes only its own.
 */
#include "perms/control.h"

#include <algorithm>

namespace qel {

Ask::Ask(std::string id, std::string kind, std::string title, std::string text, std::vector<std::string> options)
    : id(std::move(id)), kind(std::move(kind)), title(std::move(title)), text(std::move(text)),
      options(std::move(options)) {}

std::optional<Decision> Ask::await(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  ++waiters_;
  // waiters_ is raised for the length of the wait so that deliver can tell whether anyone is there
  // to take the decision.
  cv_.wait_until(lock, deadline, [this] { return decision_.has_value(); });
  --waiters_;
  // Moving from an optional leaves it engaged, so the reset is what makes a second await find
  // nothing.
  std::optional<Decision> taken = std::move(decision_);
  decision_.reset();
  return taken;
}

bool Ask::deliver(Decision decision) {
  std::lock_guard lock(mu_);
  decision_ = std::move(decision);
  cv_.notify_one();
  // False means the decision sits in the slot untaken; settle then keeps it for a re-run.
  return waiters_ > 0;
}

bool Ask::decided() {
  std::lock_guard lock(mu_);
  return decision_.has_value();
}

std::string Control::mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

void Control::setMode(std::string mode) {
  std::lock_guard lock(mu_);
  mode_ = std::move(mode);
  unclaimed_.clear();
}

std::shared_ptr<Ask> Control::open(const std::string& newId, const std::string& kind, const std::string& title,
                                   const std::string& text, const std::vector<std::string>& options, bool& fresh) {
  // Options are not compared: a question with the same kind, title and text counts as the same.
  auto same = [&](const std::shared_ptr<Ask>& a) { return a->kind == kind && a->title == title && a->text == text; };
  std::lock_guard lock(mu_);
  fresh = false;
  if (auto it = std::find_if(asks_.begin(), asks_.end(), same); it != asks_.end()) return *it;
  const auto now = now_();
  while (!unclaimed_.empty() && unclaimed_.front().until <= now) unclaimed_.pop_front();
  for (auto it = unclaimed_.begin(); it != unclaimed_.end();) {
    if (!same(it->ask)) {
      ++it;
      continue;
    }
    std::shared_ptr<Ask> found = it->ask;
    it = unclaimed_.erase(it);
    // Not decided means a waiter took the decision after it was kept, so the entry is dropped and
    // the search goes on.
    if (found->decided()) return found;  // else a late waiter took it meanwhile
  }
  fresh = true;
  asks_.push_back(std::make_shared<Ask>(newId, kind, title, text, options));
  return asks_.back();
}

std::shared_ptr<Ask> Control::settle(const std::string& id, Decision decision) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(asks_.begin(), asks_.end(), [&](const std::shared_ptr<Ask>& a) { return a->id == id; });
  if (it == asks_.end()) return nullptr;
  std::shared_ptr<Ask> ask = *it;
  asks_.erase(it);
  // Delivered under the lock, so that whoever finds the question gone finds
  // its decision delivered. An approval's gate takes a late one itself.
  if (!ask->deliver(std::move(decision)) && ask->kind != "approval") {
    unclaimed_.push_back({ask, now_() + kKeptFor});
    // At most kUnclaimed entries: with 17 settles, the first is dropped.
    if (unclaimed_.size() > kUnclaimed) unclaimed_.pop_front();
  }
  return ask;
}

std::shared_ptr<Ask> Control::oldest() const {
  std::lock_guard lock(mu_);
  return asks_.empty() ? nullptr : asks_.front();
}

}  // namespace qel
