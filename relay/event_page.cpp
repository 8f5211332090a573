/*
 * Builds a page of stored events with a byte cap, recording the last included seq as the next
 * start.
 */
#include "event_page.h"

namespace qel::relay {

void putEventPage(nlohmann::ordered_json& out, const std::vector<StoredEvent>& events, int64_t after) {
  constexpr size_t kMaxBytes = 1 << 20;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  int64_t next = after;
  size_t bytes = 0;
  for (const StoredEvent& e : events) {
    // The test runs before adding, so the first event always fits.
    if (bytes >= kMaxBytes) break;
    bytes += e.body.size();
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["seq"] = e.seq;
    // Without exceptions, a malformed body becomes a discarded value.
    item["event"] = nlohmann::ordered_json::parse(e.body, nullptr, false);
    list.push_back(std::move(item));
    next = e.seq;
  }
  out["events"] = std::move(list);
  out["next"] = next;
}

}  // namespace qel::relay
