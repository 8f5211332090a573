// The permission state of a session: the mode and the questions put to the
// user. Its lock is taken after the ui lock and never before it, and only for
// list work: nothing here prints, posts or waits while holding it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qel {

// The answer that settles a question.
struct Decision {
  std::string decision;  // "allow", "always", "deny"; "approve", "reject"; an option or free text
  std::string text;      // a refusal reason or plan feedback; may be empty
  std::string by;        // "terminal", "web" or "timeout"
};

// One question: an approval, a plan or a confirm. It gets at most one decision,
// which one waiter takes. Thread-safe.
class Ask {
 public:
  Ask(std::string id, std::string kind, std::string title, std::string text, std::vector<std::string> options);

  const std::string id;     // 12 lowercase hexadecimal digits
  const std::string kind;   // "approval", "plan" or "confirm"
  const std::string title;
  const std::string text;
  const std::vector<std::string> options;  // a confirm's offered answers

  // Takes the decision, waiting for it until the deadline; nullopt when it
  // has not come by then (or another waiter took it).
  std::optional<Decision> await(std::chrono::steady_clock::time_point deadline);

 private:
  friend class Control;
  // Stores the decision; false when nobody waits for it at this moment.
  bool deliver(Decision decision);
  bool decided();

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Decision> decision_;  // guarded by mu_
  int waiters_ = 0;                   // guarded by mu_
};

class Control {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Settled plans and confirms whose decision nobody took, kept for a re-run
  // of the same request: at most this many, for at most this long.
  static constexpr size_t kUnclaimed = 16;
  static constexpr std::chrono::minutes kKeptFor{5};

  explicit Control(Clock now = std::chrono::steady_clock::now) : now_(std::move(now)) {}

  std::string mode() const;
  // REQUIRES: a mode name (a key of modes()). Drops the kept decisions: one
  // given under another mode does not carry over to this one.
  void setMode(std::string mode);

  // The open question of this kind, title and text, else a settled plan or
  // confirm like it whose decision is still unclaimed and kept, else a new
  // open question with the id `newId`. `fresh` tells whether it is the new one.
  std::shared_ptr<Ask> open(const std::string& newId, const std::string& kind, const std::string& title,
                            const std::string& text, const std::vector<std::string>& options, bool& fresh);
  // Closes the open question `id` with the decision, delivered before it
  // returns; nullptr when no such question is open (the first settle wins).
  std::shared_ptr<Ask> settle(const std::string& id, Decision decision);
  // The oldest open question, or nullptr.
  std::shared_ptr<Ask> oldest() const;

 private:
  struct Kept {
    std::shared_ptr<Ask> ask;
    std::chrono::steady_clock::time_point until;
  };

  const Clock now_;
  mutable std::mutex mu_;
  std::string mode_ = "full";                       // guarded by mu_
  std::vector<std::shared_ptr<Ask>> asks_;          // open questions, oldest first; guarded by mu_
  std::deque<Kept> unclaimed_;                      // oldest first; guarded by mu_
};

}  // namespace qel
