// Start-up: options, language, one-shot modes, session name, the host record,
// then connecting and the request loop on the main thread.
#pragma once

namespace qel {

// Returns only for the one-shot modes (-version, -h, -list, bad options);
// a session ends the process itself.
int runMain(int argc, char** argv);

}  // namespace qel
