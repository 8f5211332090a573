// The red and green lines that show an edit request's blocks in its activity
// block. Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel {

// Each block's OLD lines as "- " in red, then its NEW lines (when NEW is not
// empty) as "+ " in green, the agent's text made visible; beyond `max` lines, "… +%d diff lines". A text that
// does not parse gives no lines.
std::vector<std::string> editPreview(std::string_view text, int max);

}  // namespace qel
