// Account keys from the -keys file. One account a line: "OWNER KEY", where KEY
// is the key itself or "sha256:" and the hex SHA-256 of it (so the file need
// not hold the secret); blank lines and lines starting with "#" are skipped.
// Immutable after loading; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/status.h"

namespace qel::relay {

class Accounts {
 public:
  // Without a file: accounts are off, every session is anonymous.
  Accounts() = default;
  static Result<Accounts> parse(std::string_view text);
  static Result<Accounts> load(const std::string& path);

  bool enabled() const { return enabled_; }
  // The owner of an account key, compared by hash in constant time.
  std::optional<std::string> ownerOf(std::string_view key) const;
  // Whether the file still lists `owner` (a browser signed in as an owner
  // the file no longer names opens nothing).
  bool hasOwner(std::string_view owner) const;

 private:
  struct Entry {
    std::string owner;
    std::string keyHash;
  };
  bool enabled_ = false;
  std::vector<Entry> entries_;
};

}  // namespace qel::relay
