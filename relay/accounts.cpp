/*
 * Reads an accounts list and answers who owns a presented key. Each line other than blank and `#`
 * lines is an owner and one key, stored only as a 64-digit sha256 hex hash, whether given as
 * `sha256:HEX` or hashed here. `load` adds the file path to any parse error.
 */
#include "accounts.h"

#include "secrets.h"
#include "sys/files.h"
#include "sys/text.h"

namespace qel::relay {

Result<Accounts> Accounts::parse(std::string_view text) {
  Accounts accounts;
  accounts.enabled_ = true;
  int lineNo = 0;
  for (const std::string& raw : split(text, "\n")) {
    ++lineNo;
    std::string line = trimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t gap = line.find_first_of(" \t");
    // The key is everything after the first space or tab, so "alice  k1" gives owner "alice" and
    // key "k1"; no gap or a third field fails.
    std::string key = gap == std::string::npos ? "" : trimSpace(line.substr(gap));
    if (key.empty() || key.find_first_of(" \t") != std::string::npos)
      return Status(Code::kInvalidArgument, "line " + std::to_string(lineNo) + ": want OWNER KEY");
    Entry entry{line.substr(0, gap), ""};
    if (startsWith(key, "sha256:")) {
      // Lowered before the digit check, so upper-case hex passes.
      entry.keyHash = toLower(key.substr(7));
      if (entry.keyHash.size() != 64 || entry.keyHash.find_first_not_of("0123456789abcdef") != std::string::npos)
        return Status(Code::kInvalidArgument, "line " + std::to_string(lineNo) + ": sha256: wants 64 hex digits");
    } else {
      entry.keyHash = sha256Hex(key);
    }
    accounts.entries_.push_back(std::move(entry));
  }
  return accounts;
}

Result<Accounts> Accounts::load(const std::string& path) {
  Result<std::string> text = readFile(path);
  if (!text.ok()) return text.status();
  Result<Accounts> accounts = parse(*text);
  if (!accounts.ok()) return Status(Code::kInvalidArgument, path + ": " + accounts.status().message());
  return accounts;
}

std::optional<std::string> Accounts::ownerOf(std::string_view key) const {
  if (key.empty()) return std::nullopt;
  std::string hash = sha256Hex(key);
  std::optional<std::string> owner;
  for (const Entry& e : entries_)  // every entry compared, so the time says nothing of which matched
    if (sameSecret(hash, e.keyHash) && !owner) owner = e.owner;
  return owner;
}

bool Accounts::hasOwner(std::string_view owner) const {
  // Only `parse` sets `enabled_`.
  if (!enabled_ || owner.empty()) return false;
  for (const Entry& e : entries_)
    if (e.owner == owner) return true;
  return false;
}

}  // namespace qel::relay
