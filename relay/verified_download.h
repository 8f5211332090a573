// The POSIX sh functions the join and install scripts share to fetch a
// program from the relay: nothing downloaded is kept, made executable or run
// unless its SHA-256 is the one the relay's /version.json publishes. Pure.
#pragma once

#include <string_view>

namespace qel::relay {

// Definitions of qel_platform, qel_manifest, qel_digest and qel_fetch; the
// script sets R to the relay's base URL before calling them.
std::string_view verifiedDownloadFunctions();

}  // namespace qel::relay
