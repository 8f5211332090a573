/*
 * Parses the relay's update manifest into a Manifest and takes the account name out of a whoami
 * answer, both through the shared json helpers and without any I/O.
 */
#include "proto/manifest.h"

#include "proto/json.h"

namespace qel {

Result<Manifest> decodeManifest(std::string_view text) {
  Result<json::Value> v = json::parseObject(text);
  if (!v.ok()) return v.status();
  Manifest m;
  Status bad(Code::kInvalidArgument, "update manifest: bad field");
  if (!json::readString(*v, "version", m.version)) return bad;
  const json::Value* digests = json::member(*v, "sha256");
  // A missing or null digest object is accepted: the manifest comes back with its version and an
  // empty map.
  if (!digests || digests->is_null()) return m;
  if (!digests->is_object()) return bad;
  for (auto it = digests->begin(); it != digests->end(); ++it) {
    // Null entries are skipped, so their asset names never reach the map; any other non-text value
    // rejects the whole manifest.
    if (it->is_null()) continue;
    if (!it->is_string()) return bad;
    m.sha256[it.key()] = it->get<std::string>();
  }
  return m;
}

std::string decodeAccount(std::string_view text) {
  Result<json::Value> v = json::parseObject(text);
  std::string account;
  if (!v.ok() || !json::readString(*v, "Account", account)) return "";
  return account;
}

}  // namespace qel
