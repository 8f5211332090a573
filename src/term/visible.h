// Text from outside shown so that it cannot move the cursor or recolour the
// screen. Pure.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// Control characters other than tab and newline made visible: ESC as ␛, CR as
// \r, other C0 controls and DEL as ^X, C1 controls and bytes that are not
// UTF-8 as \xNN.
std::string visible(std::string_view text);

}  // namespace qel
