/*
 * Encodes and decodes the machine agent's records with the json layer. Each encoder fills an
 * Ordered object, so keys are written in the order they are set, and writes it with json::dump,
 * with time stamps passed through rfc3339Nano. Each decoder parses with parseObject, which refuses
 * anything but an object, then reads fields with the json readers. An absent or null field keeps
 * the default set before the read, and a field of the wrong type fails.
 */
#include "proto/machine_records.h"

#include "proto/json.h"

namespace qel {
namespace {

using json::Ordered;
using json::Value;

// The one error for a body whose fields have the wrong type; a parse failure keeps the message
// from parseObject.
Status badBody() { return Status(Code::kInvalidArgument, "invalid body"); }

}  // namespace

std::string encodeDirListing(const DirListing& listing) {
  Ordered o = Ordered::object();
  o["path"] = listing.path;
  o["parent"] = listing.parent;
  o["home"] = listing.home;
  o["sep"] = listing.sep;
  if (listing.entries.empty()) {
    // A listing without entries writes "entries":null, not an empty array.
    o["entries"] = nullptr;
  } else {
    Ordered entries = Ordered::array();
    for (const DirEntry& e : listing.entries) {
      Ordered item = Ordered::object();
      item["name"] = e.name;
      item["dir"] = e.dir;
      item["size"] = e.size;
      item["mod"] = rfc3339Nano(e.mod);
      entries.push_back(std::move(item));
    }
    o["entries"] = std::move(entries);
  }
  // "more" appears only when it is not zero.
  if (listing.more != 0) o["more"] = listing.more;
  return json::dump(o);
}

std::string encodeStartResult(const StartResult& result) {
  Ordered o = Ordered::object();
  o["code"] = result.code;
  o["join"] = result.join;
  o["name"] = result.name;
  return json::dump(o);
}

std::string encodeEngineFile(const EngineFile& file) {
  Ordered o = Ordered::object();
  o["pid"] = file.pid;
  o["socket"] = file.socket;
  o["started"] = rfc3339Nano(file.started);
  o["token"] = file.token;
  o["version"] = file.version;
  return json::dump(o);
}

std::string encodeEngineSessions(const std::vector<EngineSession>& sessions) {
  Ordered list = Ordered::array();
  for (const EngineSession& s : sessions) {
    Ordered item = Ordered::object();
    item["name"] = s.name;
    // Empty strings, a zero pid and a false running leave their keys out; name and modified are
    // always written.
    if (!s.code.empty()) item["code"] = s.code;
    if (!s.dir.empty()) item["dir"] = s.dir;
    if (!s.relay.empty()) item["relay"] = s.relay;
    item["modified"] = rfc3339Nano(s.modified);
    if (s.pid != 0) item["pid"] = s.pid;
    if (s.running) item["running"] = true;
    list.push_back(std::move(item));
  }
  Ordered o = Ordered::object();
  o["sessions"] = std::move(list);
  return json::dump(o);
}

std::string encodeEngineStatus(const EngineStatus& status) {
  Ordered o = Ordered::object();
  o["machine_code"] = status.machineCode;
  o["online"] = status.online;
  o["pid"] = status.pid;
  o["relay"] = status.relay;
  o["running"] = status.running;
  o["started"] = rfc3339Nano(status.started);
  o["version"] = status.version;
  return json::dump(o);
}

// Ordered{{key, value}} is an object with one member; for example encodeOneKey("ok", true) gives
// {"ok":true}.
std::string encodeOneKey(const std::string& key, const std::string& value) { return json::dump(Ordered{{key, value}}); }
std::string encodeOneKey(const std::string& key, int64_t value) { return json::dump(Ordered{{key, value}}); }
std::string encodeOneKey(const std::string& key, bool value) { return json::dump(Ordered{{key, value}}); }

Result<int64_t> decodeEnginePid(std::string_view text) {
  Result<Value> v = json::parseObject(text);
  if (!v.ok()) return v.status();
  int64_t pid = 0;
  // An absent or null pid leaves the result at 0.
  if (!json::readInt(*v, "pid", pid)) return Status(Code::kInvalidArgument, "engine file: bad \"pid\"");
  return pid;
}

Result<StartBody> decodeStartBody(std::string_view text) {
  Result<Value> v = json::parseObject(text);
  if (!v.ok()) return v.status();
  StartBody b;
  // The first field of the wrong type ends the chain, and any fields read before it are dropped
  // along with b.
  if (!json::readString(*v, "dir", b.dir) || !json::readString(*v, "name", b.name) ||
      !json::readString(*v, "group", b.group) || !json::readString(*v, "mode", b.mode))
    return badBody();
  return b;
}

Result<std::string> decodeStopName(std::string_view text) {
  Result<Value> v = json::parseObject(text);
  if (!v.ok()) return v.status();
  std::string name;
  if (!json::readString(*v, "name", name)) return badBody();
  return name;
}

bool decodeShutdownForce(std::string_view text) {
  Result<Value> v = json::parseObject(text);
  bool force = false;
  // A parse failure, a force that is not a boolean and a missing force all give false.
  if (!v.ok() || !json::readBool(*v, "force", force)) return false;
  return force;
}

}  // namespace qel
