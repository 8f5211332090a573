// How the agent reads a reply: the host's output, the paths of the images it
// brought, then the messages the user sent while the operation ran, then the
// notes of background jobs that ended.
// Pure, so tests compare texts.
#pragma once

#include <string>
#include <vector>

#include "proto/records.h"

namespace qel::agent {

std::string replyText(const Response& reply, const std::vector<std::string>& imagePaths = {});

// The process exit code for the reply's exit code (outside 0…255: 1).
int processExitCode(int replyExitCode);

}  // namespace qel::agent
