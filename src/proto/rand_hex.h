// Random hexadecimal text from the operating system's cryptographic source.
// Thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace qel {

// n random bytes as 2n lowercase hexadecimal digits. A failing random source
// stops the program with a message: nothing we send may carry a guessable value.
std::string RandHex(size_t n);

}  // namespace qel
