#include "proto/rand_hex.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qel {

std::string RandHex(size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::vector<unsigned char> bytes(n);
  if (n > static_cast<size_t>(INT_MAX) || (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1)) {
    std::fprintf(stderr, "qel-host: the system's random source failed\n");
    std::abort();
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
