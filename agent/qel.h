// The `qel` command: the agent's side of a qel-host session. `main` hands over
// at once; everything else lives in the library so tests link it.
#pragma once

#include <string>
#include <vector>

namespace qel::agent {

// Runs one invocation from the current folder; returns the process exit code:
// the reply's own, 2 for a usage error or a folder that is not paired, 1 when
// the relay refused, could not be reached or the host did not answer in time.
int runQel(const std::vector<std::string>& args);

}  // namespace qel::agent
