// Shows the control characters of a text for the terminal, so that text from
// the agent cannot move the cursor, recolour or hide what the user approves.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// Tab and newline stay; escape becomes "␛", a carriage return "\r", the other
// C0 controls and DEL their control pictures (U+2400…), C1 controls "\u0080"…
// Invalid UTF-8 is kept as it is.
std::string visibleControls(std::string_view text);

}  // namespace qel
