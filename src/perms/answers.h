// How a question reads in the terminal and how a typed answer is understood.
// Pure.
#pragma once

#include <string>
#include <vector>

#include "perms/control.h"

namespace qel {

// The answers a question offers, for the line under it.
std::string optionLine(const std::string& kind, const std::vector<std::string>& options);

// The typed `text` as the answer to `ask`, by "terminal": y and its kin
// approve or allow, "a"/"always" allows for good, a leading no word is cut from
// a reason; a confirm takes an option by number or name, else the text.
Decision parseTerminalAnswer(const Ask& ask, const std::string& text);

}  // namespace qel
