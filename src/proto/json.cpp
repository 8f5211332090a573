#include "proto/json.h"

#include <algorithm>

#include "proto/json_reader.h"

#include "sys/large_buffer.h"
#include "sys/text.h"

namespace qel::json {

namespace {

// The deepest nesting of brackets outside strings; cheap next to parsing.
int nestingOf(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Result<Value> parseObject(std::string_view text) {
  std::optional<Value> quick = readQuickly(text);  // it goes no deeper than kMaxDepth
  if (!quick && nestingOf(text) > kMaxDepth)
    return Status(Code::kInvalidArgument, "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
  Value v = quick ? std::move(*quick) : Value::parse(text.begin(), text.end(), nullptr, false);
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

namespace {

// The text of a string written as nlohmann writes it, quotes included: runs
// of plain bytes are copied whole instead of passing one byte at a time
// through its decoder, which made a long reply cost many times its reading.
// False (with nothing appended) for invalid UTF-8, left to nlohmann's own rules.
bool appendValidString(std::string& out, std::string_view s) {
  const size_t mark = out.size();
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t start = i;
      if (decodeRune(s, i) == 0xFFFD && s.substr(start, i - start) != "\xEF\xBF\xBD") {
        out.resize(mark);
        return false;
      }
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char* hex = "0123456789abcdef";
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
  return true;
}

// The bytes the strings of a value take, a floor for the size of its text.
template <typename Json>
size_t stringBytes(const Json& v, int depth = 0) {
  if (v.is_string()) return v.template get_ref<const std::string&>().size();
  size_t n = 0;
  if (depth >= kMaxDepth) return n;  // written as null
  if (v.is_object())
    for (auto it = v.begin(); it != v.end(); ++it) n += it.key().size() + stringBytes(*it, depth + 1);
  else if (v.is_array())
    for (const auto& e : v) n += stringBytes(e, depth + 1);
  return n;
}

template <typename Json>
void write(std::string& out, const Json& v, int depth) {
  if ((v.is_object() || v.is_array()) && depth >= kMaxDepth) {
    out += "null";
    return;
  }
  if (v.is_string()) {
    const std::string& s = v.template get_ref<const std::string&>();
    if (!appendValidString(out, s)) out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  } else if (v.is_object()) {
    out += '{';
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it != v.begin()) out += ',';
      if (!appendValidString(out, it.key())) out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
      out += ':';
      write(out, *it, depth + 1);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it != v.begin()) out += ',';
      write(out, *it, depth + 1);
    }
    out += ']';
  } else {
    out += v.dump();  // numbers, booleans and null as nlohmann writes them
  }
}

template <typename Json>
std::string dumpValue(const Json& value) {
  // Room for the strings with a line break or tab escaped every few bytes, so
  // that a long text is not copied again as the result grows.
  size_t bytes = stringBytes(value);
  std::string out;
  reserveLarge(out, bytes + bytes / 4 + 64);
  write(out, value, 0);
  return out;
}

}  // namespace

std::string dump(const Value& value) { return dumpValue(value); }
std::string dump(const Ordered& value) { return dumpValue(value); }

}  // namespace qel::json
