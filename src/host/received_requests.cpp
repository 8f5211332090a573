/*
 * Keeps the ids that polls brought in until a poll naming them is answered, and remembers recent
 * ids to spot repeats. The loop reads named() before a poll, and confirmed() later drops that many
 * ids from the front, so ids that arrived during the poll stay named.
 */
#include "host/received_requests.h"

#include <algorithm>
#include <cctype>

#include "proto/rand_hex.h"

namespace qel {
namespace {

// Keeps the unreserved characters (letters, digits, - _ . ~) and writes every other byte as %XX in
// upper-case hex. For example, ',' (0x2C) becomes "%2C", so an id cannot add a separator to the
// query.
std::string percentEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

ReceivedRequests::ReceivedRequests() : poller_(RandHex(8)) {}

std::string ReceivedRequests::pollQuery() const {
  std::string query = "?poller=" + poller_ + "&received=";
  for (size_t i = 0; i < unconfirmed_.size(); ++i) query += (i ? "," : "") + percentEncoded(unconfirmed_[i]);
  return query;
}

void ReceivedRequests::confirmed(size_t count) {
  // Clamped so the erase never runs past the end of the list.
  count = std::min(count, unconfirmed_.size());
  unconfirmed_.erase(unconfirmed_.begin(), unconfirmed_.begin() + static_cast<long>(count));
}

bool ReceivedRequests::arrived(const std::string& id) {
  if (id.empty()) return true;  // nothing to name or to recognise
  // Named again even when it is a repeat: the relay sent it, so it must hear it arrived.
  if (std::find(unconfirmed_.begin(), unconfirmed_.end(), id) == unconfirmed_.end()) unconfirmed_.push_back(id);
  // Once the list passes kMaxNamed, the oldest named id is dropped, so the query never names more
  // than 64.
  if (unconfirmed_.size() > kMaxNamed) unconfirmed_.erase(unconfirmed_.begin());
  if (!seen_.insert(id).second) return false;
  order_.push_back(id);
  // order_ and seen_ hold the same ids; once more than kRemembered are held, the oldest leaves
  // both.
  if (order_.size() > kRemembered) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

}  // namespace qel
