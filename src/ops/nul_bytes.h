// The system ends a path or a command at its first NUL byte, so a request that
// carries one would run on something else than it names (and than the user
// approved): such requests are refused before anything happens.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ops/op_result.h"

namespace qel {

// The refusal (exit code 1) when a path of read, write, edit or pull-img, or
// the script of bash, holds a NUL byte; nullopt when the request is clean.
std::optional<OpResult> refuseNulBytes(std::string_view op, const std::vector<std::string>& args,
                                       std::string_view script);

}  // namespace qel
