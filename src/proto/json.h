// Our JSON layer on nlohmann/json, used inside proto/ only: reading with keys
// matched without regard to case (an exact match preferred), fields that keep
// their zero value when absent or null, and compact writing in which invalid
// UTF-8 becomes U+FFFD.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sys/status.h"

namespace qel::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// How deep a value may nest. Every JSON we read is held to it, so the writer,
// which recurses, never meets a deeper value than it can write.
constexpr int kMaxDepth = 128;

// Parses an object; anything else (including trailing garbage or nesting
// deeper than kMaxDepth) is an error.
Result<Value> parseObject(std::string_view text);

// The member named `key`: exact match first, then any case. Null when absent.
const Value* member(const Value& object, std::string_view key);

// Readers that leave `out` as it is for an absent or null member and fail on a
// member of another type, as a strict decoder would.
bool readString(const Value& object, std::string_view key, std::string& out);
bool readBool(const Value& object, std::string_view key, bool& out);
bool readInt(const Value& object, std::string_view key, int64_t& out);
bool readStrings(const Value& object, std::string_view key, std::vector<std::string>& out);

// Compact text, invalid UTF-8 written as U+FFFD. A value built deeper than
// kMaxDepth is written as null from there on, so no value can exhaust the stack.
std::string dump(const Value& value);
std::string dump(const Ordered& value);

}  // namespace qel::json
