// One answer's worth of a session's events, as the agent's events call and
// the console's both give them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

#include "store.h"

namespace qel::relay {

// The most events one answer reads from the store.
inline constexpr int64_t kMaxEventsPerAnswer = 100;

// Puts "events" ([{"seq", "event"}], oldest first) and "next" (where the
// following call starts) into `out`. It stops adding events past 1 MiB,
// carrying one at least: the host's events may be 1 MiB each, and an answer
// is held in memory until a slow reader takes it. The rest comes next call.
void putEventPage(nlohmann::ordered_json& out, const std::vector<StoredEvent>& events, int64_t after);

}  // namespace qel::relay
