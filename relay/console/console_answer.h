// The console's JSON answers. They hold what a signed-in user sees, so no
// cache along the way may keep them.
#pragma once

#include <nlohmann/json.hpp>

#include "call.h"
#include "proto/json.h"

namespace qel::relay {

inline Answer consoleAnswer(const nlohmann::ordered_json& body) {
  Answer a{200, json::dump(body), "application/json"};
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

}  // namespace qel::relay
