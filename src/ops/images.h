// The agent's `pull-img`: image files of this machine sent as attachments of
// the reply, scaled on the way to fit a size limit unless asked for raw bytes.
#pragma once

#include <string>
#include <vector>

#include "ops/op_result.h"
#include "sys/status.h"

namespace qel {

inline constexpr int kDefaultImageLimit = 1568;  // pixels on the longer side

// "-raw" asks for unscaled bytes; "-max N" sets the limit (N not an integer
// counts as 0; a last "-max" is dropped); everything else is a path. Options
// apply to all paths.
struct PullImgArgs {
  bool raw = false;
  int limit = kDefaultImageLimit;
  std::vector<std::string> paths;
};
PullImgArgs parsePullImgArgs(const std::vector<std::string>& args);

// The bytes to send for the file at `path` (absolute): its own bytes when
// `raw`, or when it cannot be scaled; else the scaled image. Only regular
// files are read.
Result<std::string> loadImage(const std::string& path, bool raw, int limit);

// Carries out a pull-img request relative to the working folder `dir`: one
// line and one file per path sent, one error line per path that failed.
OpResult pullImg(const std::vector<std::string>& args, const std::string& dir);

}  // namespace qel
