// Lower-casing of whole Unicode texts, for ordering names as people read them.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// Every code point mapped to its lower case (simple mapping); an invalid byte
// becomes U+FFFD. ASCII-only texts take a fast path.
std::string lowerCase(std::string_view s);

}  // namespace qel
