// The permission modes: their names, which are the only valid ones, and the
// labels the user sees.
#pragma once

#include <string>
#include <string_view>

namespace qel {

bool isMode(std::string_view name);
// "" for a name that is not a mode.
std::string modeLabel(std::string_view name);

}  // namespace qel
