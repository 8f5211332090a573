// Where start-up calls features that are not built yet. Each function moves to
// the file of its feature when that lands; until then it does nothing (or
// says plainly that the feature is missing) and never reports a success.
#pragma once

#include <string>

namespace qel {

class Host;

// The machine-agent modes; they do not return.
[[noreturn]] void runDaemon(Host& host);
[[noreturn]] void runAppEngine(Host& host);

}  // namespace qel
