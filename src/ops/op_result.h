// What every operation of the agent returns: the text for the agent and an exit
// code (0 success, 1 failure, 2 usage, 124 out of time, others from commands).
#pragma once

#include <string>

namespace qel {

struct OpResult {
  std::string output;
  int exitCode = 0;
};

}  // namespace qel
