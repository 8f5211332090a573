// The translations of the texts shown to the user, keyed by their exact English
// text. Built once, read-only afterwards.
#pragma once

#include <map>
#include <string>

namespace qel {

// English text -> language code -> translation.
using Catalog = std::map<std::string, std::map<std::string, std::string>>;

const Catalog& catalog();

}  // namespace qel
