// SHA-256 of data that arrives in pieces. Not thread-safe: one owner.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qel {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest of everything so far as 64 lower-case hexadecimal digits; ends
  // the hashing.
  std::string hexDigest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The digest of one text, as hexDigest writes it.
std::string sha256Hex(std::string_view data);

}  // namespace qel
