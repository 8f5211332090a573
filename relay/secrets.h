// Tokens, pairing codes and how the relay keeps them: a token is a long random
// value shown once and stored only as its SHA-256; hashes are compared in
// constant time. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace qel::relay {

// "<prefix>" followed by 64 random hex digits (256 bits).
std::string newToken(std::string_view prefix);
// A pairing code: 10 characters of an alphabet without look-alikes (about 50 bits).
std::string newCode();
// A code as typed, trimmed and in upper case.
std::string normalizeCode(std::string_view typed);
// Whether `text` could be a pairing code (length and alphabet); cheap to check
// before touching the store.
bool looksLikeCode(std::string_view text);

// Lowercase hex SHA-256.
std::string sha256Hex(std::string_view data);
// Equal texts, compared in time that depends only on their lengths.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace qel::relay
