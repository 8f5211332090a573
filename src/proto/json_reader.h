// A JSON reader for the common case, inside proto/ only: it copies plain runs
// of a string whole where the library's lexer takes one byte at a time, which
// made a large write request cost ten times the write. It vouches only for
// what it fully understands; for anything else (a syntax error, deep nesting,
// a byte-order mark) it gives nothing and the library decides.
#pragma once

#include <optional>
#include <string_view>

#include "proto/json.h"

namespace qel::json {

// The value `text` holds, exactly as the library would read it; nullopt when
// the library must judge it.
std::optional<Value> readQuickly(std::string_view text);

}  // namespace qel::json
