#include "proto/json.h"

#include "sys/text.h"

namespace qel::json {

Result<Value> parseObject(std::string_view text) {
  Value v = Value::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return Status(Code::kInvalidArgument, "invalid JSON");
  if (!v.is_object()) return Status(Code::kInvalidArgument, "JSON is not an object");
  return v;
}

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (equalFold(it.key(), key)) return &*it;
  return nullptr;
}

bool readString(const Value& object, std::string_view key, std::string& out) {
  const Value* v = member(object, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool readBool(const Value& object, std::string_view key, bool& out) {
  const Value* v = member(object, key);
  if (!v || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool readInt(const Value& object, std::string_view key, int64_t& out) {
  const Value* v = member(object, key);
  if (!v || v->is_null()) return true;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

bool readStrings(const Value& object, std::string_view key, std::vector<std::string>& out) {
  const Value* v = member(object, key);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!item.is_string()) return false;
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return true;
}

std::string dump(const Value& value) { return value.dump(-1, ' ', false, Value::error_handler_t::replace); }
std::string dump(const Ordered& value) { return value.dump(-1, ' ', false, Ordered::error_handler_t::replace); }

}  // namespace qel::json
