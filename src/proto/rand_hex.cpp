#include "proto/rand_hex.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qel {

std::string RandHex(size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::vector<unsigned char> bytes(n);
  // Straight from the system's source: every request runs on a thread of its
  // own, and a user-space generator would be seeded anew on each of them.
  for (size_t at = 0; at < n; at += 256) {
    size_t chunk = n - at < 256 ? n - at : 256;  // getentropy's limit per call
    if (::getentropy(bytes.data() + at, chunk) != 0) {
      std::fprintf(stderr, "qel-host: the system's random source failed\n");
      std::abort();
    }
  }
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

}  // namespace qel
