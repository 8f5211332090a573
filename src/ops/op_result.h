// What every operation of the agent returns: the text for the agent and an exit
// code (0 success, 1 failure, 2 usage, 124 out of time, others from commands),
// and the files sent with the reply (pull-img only).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "proto/records.h"

namespace qel {

struct OpResult {
  OpResult() = default;
  // A constructor, not an aggregate: operations that send no files say nothing of them.
  OpResult(std::string output, int exitCode) : output(std::move(output)), exitCode(exitCode) {}

  std::string output;
  int exitCode = 0;
  std::vector<File> files;
};

}  // namespace qel
