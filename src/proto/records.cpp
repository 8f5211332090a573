/*
 * Converts the relay's wire records to and from JSON text. Encoders fill a json::Ordered object,
 * whose keys are written in the order they are set, and add optional keys only when they are
 * non-empty, non-zero or true; encodeFields uses json::Value instead for sorted keys. Decoders
 * parse with json::parseObject, read each field through the json read helpers, and turn the first
 * false into a kInvalidArgument status. Files travel as Base64: encoding is done here by hand,
 * while decoding checks the text and then calls EVP_DecodeBlock through the library that
 * cryptoLib() returns.
 */
#include "proto/records.h"

#include <cctype>
#include <cstdint>

#include "proto/json.h"
#include "sys/crypto_lib.h"

namespace qel {
namespace {

using json::Ordered;
using json::Value;

// The message names the record and the key, e.g. badField("request", "op") gives: request: bad
// "op".
Status badField(const char* record, const char* key) {
  return Status(Code::kInvalidArgument, std::string(record) + ": bad \"" + key + "\"");
}

// Each file becomes a {name, data} object with data Base64-encoded. An empty vector would give an
// empty array, which the encoders avoid by checking files.empty() first.
Ordered filesJson(const std::vector<File>& files) {
  Ordered list = Ordered::array();
  for (const File& f : files) {
    Ordered item = Ordered::object();
    item["name"] = f.name;
    item["data"] = base64Encode(f.data);
    list.push_back(std::move(item));
  }
  return list;
}

// Appends to out rather than replacing it. An absent or null "files" is fine. A non-array, an
// entry that is not an object, a name or data that readString refuses, or Base64 that does not
// decode gives false, possibly after earlier files were already appended.
bool readFiles(const Value& object, std::vector<File>& out) {
  const Value* v = json::member(object, "files");
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const auto& item : *v) {
    File f;
    std::string data;
    if (!item.is_object() || !json::readString(item, "name", f.name) || !json::readString(item, "data", data))
      return false;
    Result<std::string> bytes = base64Decode(data);
    if (!bytes.ok()) return false;
    f.data = std::move(*bytes);
    out.push_back(std::move(f));
  }
  return true;
}

// Absent or null gives nullopt and leaves ok untouched; a non-boolean also gives nullopt but
// clears ok. ok is only ever cleared, so a failure the caller recorded earlier survives.
std::optional<bool> readOptionalBool(const Value& object, std::string_view key, bool& ok) {
  const Value* v = json::member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) {
    ok = false;
    return std::nullopt;
  }
  return v->get<bool>();
}

}  // namespace

std::string encodeRequest(const Request& r) {
  Ordered o = Ordered::object();
  o["id"] = r.id;
  o["op"] = r.op;
  if (!r.args.empty()) o["args"] = r.args;
  if (!r.stdinText.empty()) o["stdin"] = r.stdinText;
  // A zero timeout is left out of the JSON, in the same way as the empty fields.
  if (r.timeout) o["timeout"] = r.timeout;
  if (!r.say.empty()) o["say"] = r.say;
  if (!r.files.empty()) o["files"] = filesJson(r.files);
  return json::dump(o);
}

std::string encodeResponse(Response r) {
  Ordered o = Ordered::object();
  o["id"] = r.id;
  o["output"] = std::move(r.output);
  o["exit_code"] = r.exitCode;
  if (!r.steer.empty()) o["steer"] = r.steer;
  if (!r.bgDone.empty()) o["bg_done"] = r.bgDone;
  if (!r.files.empty()) o["files"] = filesJson(r.files);
  // Both flags are written only when true, so a false flag never appears on the wire.
  if (r.closed) o["closed"] = true;
  if (r.pending) o["pending"] = true;
  return json::dump(o);
}

std::string encodeRegisterResp(const RegisterResp& r) {
  Ordered o = Ordered::object();
  o["code"] = r.code;
  o["host_token"] = r.hostToken;
  if (!r.owner.empty()) o["owner"] = r.owner;
  if (!r.web.empty()) o["web"] = r.web;
  return json::dump(o);
}

std::string encodeSavedSession(const SavedSession& s) {
  Ordered o = Ordered::object();
  o["relay"] = s.relay;
  o["code"] = s.code;
  o["host_token"] = s.hostToken;
  if (!s.dir.empty()) o["dir"] = s.dir;
  return json::dump(o);
}

std::string encodeFields(const Fields& fields) {
  Value o = Value::object();  // A std::map underneath: keys come out sorted.
  // Not a structured binding: clang before 16 cannot capture one in a lambda.
  for (const auto& field : fields) {
    std::visit([&](const auto& v) { o[field.first] = v; }, field.second);
  }
  return json::dump(o);
}

// Fields are read in a fixed order, and the first bad one is named in the error; a parse error
// from parseObject is returned unchanged.
Result<Request> decodeRequest(std::string_view text) {
  Result<Value> v = json::parseObject(text);
  if (!v.ok()) return v.status();
  Request r;
  if (!json::readString(*v, "id", r.id)) return badField("request", "id");
  if (!json::readString(*v, "op", r.op)) return badField("request", "op");
  if (!json::readStrings(*v, "args", r.args)) return badField("request", "args");
  if (!json::readString(*v, "stdin", r.stdinText)) return badField("request", "stdin");
  if (!json::readInt(*v, "timeout", r.timeout)) return badField("request", "timeout");
  if (!json::readString(*v, "say", r.say)) return badField("request", "say");
  if (!readFiles(*v, r.files)) return badField("request", "files");
  return r;
}

Result<Response> decodeResponse(std::string_view text) {
  Result<Value> v = json::parseObject(text);
  if (!v.ok()) return v.status();
  Response r;
  // exit_code goes into a 64-bit value because readInt fills an int64_t. It is narrowed to int
  // only after every field has been read.
  int64_t exit = 0;
  if (!json::readString(*v, "id", r.id) || !json::readString(*v, "output", r.output) ||
      !json::readInt(*v, "exit_code", exit) || !json::readStrings(*v, "steer", r.steer) ||
      !json::readStrings(*v, "bg_done", r.bgDone) || !readFiles(*v, r.files) ||
      !json::readBool(*v, "closed", r.closed) || !json::readBool(*v, "pending", r.pending))
    return Status(Code::kInvalidArgument, "response: bad field");
  r.exitCode = static_cast<int>(exit);
  return r;
}

Result<RegisterResp> decodeRegisterResp(std::string_view text) {
  Result<Value> v = json::parseObject(text);
  if (!v.ok()) return v.status();
  RegisterResp r;
  if (!json::readString(*v, "code", r.code) || !json::readString(*v, "host_token", r.hostToken) ||
      !json::readString(*v, "owner", r.owner) || !json::readString(*v, "web", r.web))
    return Status(Code::kInvalidArgument, "register answer: bad field");
  return r;
}

Result<ResumeAnswer> decodeResumeAnswer(std::string_view text) {
  Result<Value> v = json::parseObject(text);
  if (!v.ok()) return v.status();
  ResumeAnswer a;
  bool ok = json::readBool(*v, "joined", a.joined) && json::readString(*v, "owner", a.owner) &&
            json::readString(*v, "web", a.web) && json::readString(*v, "code", a.code);
  // This runs even when ok is already false. Because readOptionalBool only clears ok, the flag
  // ends up false if any field failed.
  a.agentOnline = readOptionalBool(*v, "agent_online", ok);
  if (!ok) return Status(Code::kInvalidArgument, "resume answer: bad field");
  return a;
}

Result<EventAnswer> decodeEventAnswer(std::string_view text) {
  Result<Value> v = json::parseObject(text);
  if (!v.ok()) return v.status();
  EventAnswer a;
  bool ok = json::readString(*v, "code", a.code);
  a.agentOnline = readOptionalBool(*v, "agent_online", ok);
  if (!ok) return Status(Code::kInvalidArgument, "event answer: bad field");
  return a;
}

Result<SavedSession> decodeSavedSession(std::string_view text) {
  Result<Value> v = json::parseObject(text);
  if (!v.ok()) return v.status();
  SavedSession s;
  if (!json::readString(*v, "relay", s.relay) || !json::readString(*v, "code", s.code) ||
      !json::readString(*v, "host_token", s.hostToken) || !json::readString(*v, "dir", s.dir))
    return Status(Code::kInvalidArgument, "saved session: bad field");
  return s;
}

std::string base64Encode(std::string_view bytes) {
  // Here rather than from libcrypto: encoding cannot fail, and needs no library loaded.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four output characters for each started group of three bytes: 5 bytes reserve 4 * (7 / 3) = 8.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes are packed into 24 bits, then four 6-bit indexes are taken from the top: "Man"
    // gives "TWFu".
    uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (size_t left = bytes.size() - i; left > 0) {
    // Missing bytes count as zero. A single byte "M" gives n = 0x4D0000, whose top two groups are
    // 19 and 16, "TQ", followed by "==". Two bytes give three characters and one "=".
    uint32_t n = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += left == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  Status bad(Code::kInvalidArgument, "illegal base64 data");
  // The length and alphabet are checked before the crypto library is needed, so plainly bad text
  // fails even when that library cannot be had.
  if (text.size() % 4 != 0) return bad;
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return bad;
  const Result<const CryptoLib*>& lib = cryptoLib();
  if (!lib.ok()) return lib.status();
  // Room for three bytes per four characters, padding included: 8 characters allocate 6 bytes.
  std::string out(3 * text.size() / 4, '\0');
  int n = (*lib)->EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return bad;
  // EVP_DecodeBlock counts the padding as zero bytes; drop them.
  size_t pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : (!text.empty() && text.back() == '=' ? 1 : 0);
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace qel
