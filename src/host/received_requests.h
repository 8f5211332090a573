// The requests this host process has received from its polls. The next poll
// names them, so the relay counts them as arrived and puts back whatever a
// cut connection lost; and a request that comes again (the relay could not
// know it had arrived) is recognised, so it never runs twice. The poll loop's
// own; not thread-safe.
#pragma once

#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

namespace qel {

class ReceivedRequests {
 public:
  ReceivedRequests();  // with a new random poller id for this process

  // The query of the next poll: "?poller=P&received=ID,ID" (ids percent-encoded).
  std::string pollQuery() const;
  // How many ids pollQuery() names now.
  size_t named() const { return unconfirmed_.size(); }
  // The relay answered a poll that named the first `count` ids: it has them.
  void confirmed(size_t count);
  // A poll brought this request: it is named until confirmed. False when it
  // came before in this process, so it must not run again.
  bool arrived(const std::string& id);

 private:
  static constexpr size_t kRemembered = 4096;  // a repeat comes within a poll or two
  static constexpr size_t kMaxNamed = 64;      // what the relay takes in one poll

  std::string poller_;
  std::vector<std::string> unconfirmed_;
  std::deque<std::string> order_;  // the remembered ids, oldest first
  std::unordered_set<std::string> seen_;
};

}  // namespace qel
