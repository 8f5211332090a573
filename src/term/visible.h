// Text from outside (the agent's paths, contents, output and words) shown so
// that it can neither move the cursor, recolour or retitle the screen, start
// any escape sequence, nor reorder or hide what is around it. Every text of
// the agent goes through visible() before the host adds its own colours.
// Pure.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// Tab and newline are kept; ESC becomes ␛ (so no escape sequence of any kind
// can start), CR \r, other C0 controls and DEL ^X, bytes that are not UTF-8
// \xNN, and the C1 controls U+0080–U+009F and the format characters that
// reorder or hide text (U+200B–U+200F, U+2028–U+202E, U+2060–U+2069, U+FEFF,
// ...) <U+XXXX>. The result holds no control but tab and newline.
std::string visible(std::string_view text);

}  // namespace qel
