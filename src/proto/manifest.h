// What the relay says about releases and account keys: the update manifest
// (/version.json) and the whoami answer. Pure: no I/O.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "sys/status.h"

namespace qel {

struct Manifest {
  std::string version;                        // the latest release
  std::map<std::string, std::string> sha256;  // asset name -> hexadecimal digest
};

// A JSON object with a text "version" and an object of texts "sha256" (either
// may be absent or null); other keys are ignored; anything else is an error.
Result<Manifest> decodeManifest(std::string_view text);

// The non-empty "Account" (any case) of a whoami answer; "" when the text is
// not a JSON object with one.
std::string decodeAccount(std::string_view text);

}  // namespace qel
