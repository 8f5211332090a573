#include "held_calls.h"

#include <algorithm>

namespace qel::relay {

void HeldCalls::add(std::unique_ptr<HeldCall> held, std::shared_ptr<Responder> responder) {
  auto entry = std::make_shared<Entry>();
  int64_t session = held->sessionId();
  auto deadline = held->deadline();
  entry->topic = held->topic();
  entry->held = std::move(held);
  entry->responder = responder;
  {
    std::lock_guard lock(mu_);
    bySession_[session].push_back(entry);
  }
  std::weak_ptr<Entry> weak = entry;
  responder->holdUntil(deadline, [this, weak] {
    if (auto e = weak.lock()) schedule(e);
  });
  // A host that went away frees its poll at once: its next poll is not refused.
  responder->onGone([this, weak] {
    if (auto e = weak.lock()) pool_.post([this, e] { drop(e); });
  });
  // A change between the call's first look and now would have woken nobody.
  schedule(entry);
}

void HeldCalls::wake(int64_t sessionId, const std::string& topic) {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mu_);
    auto it = bySession_.find(sessionId);
    if (it == bySession_.end()) return;
    // An agent with many replies awaited must not re-check all of them for each.
    for (const auto& e : it->second)
      if (topic.empty() || e->topic == topic) entries.push_back(e);
  }
  for (const auto& e : entries) schedule(e);
}

void HeldCalls::wakeAll() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, list] : bySession_) entries.insert(entries.end(), list.begin(), list.end());
  }
  for (const auto& e : entries) schedule(e);
}

void HeldCalls::clear() {
  std::map<int64_t, std::vector<std::shared_ptr<Entry>>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(bySession_);
  }
}

void HeldCalls::schedule(const std::shared_ptr<Entry>& entry) {
  {
    std::lock_guard lock(mu_);
    if (entry->done) return;
    if (entry->checking) {
      entry->again = true;
      return;
    }
    entry->checking = true;
  }
  pool_.post([this, entry] { check(entry); });
}

void HeldCalls::forgetLocked(const std::shared_ptr<Entry>& entry) {
  entry->done = true;
  auto it = bySession_.find(entry->held->sessionId());
  if (it == bySession_.end()) return;
  std::erase(it->second, entry);
  if (it->second.empty()) bySession_.erase(it);
}

void HeldCalls::drop(const std::shared_ptr<Entry>& entry) {
  {
    std::lock_guard lock(mu_);
    if (entry->done) return;
    entry->gone = true;
    if (entry->checking) return;  // the running check lets go when it ends
    forgetLocked(entry);
  }
  entry->held.reset();
}

void HeldCalls::check(const std::shared_ptr<Entry>& entry) {
  while (true) {
    std::optional<Answer> answer = entry->held->check();
    std::unique_lock lock(mu_);
    if (!answer && entry->gone) {
      forgetLocked(entry);
      lock.unlock();
      entry->held.reset();
      return;
    }
    if (answer) {
      forgetLocked(entry);
      lock.unlock();
      // The call lets go of what it holds (the poll) before its answer leaves,
      // so the host's next poll never finds it still taken.
      entry->held.reset();
      entry->responder->send(std::move(*answer));
      return;
    }
    if (!entry->again) {
      entry->checking = false;
      return;
    }
    entry->again = false;
  }
}

}  // namespace qel::relay
