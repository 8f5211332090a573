/*
 * Carries out pull-img. Arguments are split into a raw flag, a size limit and paths; options take
 * effect for every path wherever they appear. Each path is resolved against the working folder,
 * read as a regular file and, unless raw, scaled. A scaler answer of kUnavailable falls back to
 * the original bytes, while any other scaling error fails that path. A failed path adds an error
 * line and sets exit code 1, and the remaining paths are still processed.
 */
#include "ops/images.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "ops/paths.h"
#include "sys/files.h"
#include "sys/image_scale.h"
#include "sys/text.h"

namespace qel {
namespace {

// A decimal integer with an optional sign that fits an int; anything else is 0.
int integerOrZero(const std::string& text) {
  // The character check turns down what strtol would accept, such as leading blanks. errno catches
  // overflow of long, and the range test catches values that fit a long but not an int.
  // "99999999999" gives 0, and so does "+-5", since no digits follow the signs and end stays at
  // the start.
  if (text.empty() || text.find_first_not_of("+-0123456789") != std::string::npos) return 0;
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || end == text.c_str() || value < INT_MIN || value > INT_MAX) return 0;
  return static_cast<int>(value);
}

// The extension of the last path element: from its last dot on, "" without one.
std::string extensionOf(const std::string& path) {
  // "a/b.tar.gz" gives ".gz", and ".bashrc" gives the whole name because its only dot is at
  // position 0.
  std::string name = baseName(path);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

}  // namespace

PullImgArgs parsePullImgArgs(const std::vector<std::string>& args) {
  PullImgArgs parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-raw") {
      parsed.raw = true;
    } else if (args[i] == "-max") {
      // "-max" as the last argument is skipped and the limit keeps its value; otherwise the next
      // argument is consumed whatever it is.
      if (i + 1 < args.size()) parsed.limit = integerOrZero(args[++i]);
    } else {
      parsed.paths.push_back(args[i]);
    }
  }
  return parsed;
}

Result<std::string> loadImage(const std::string& path, bool raw, int limit) {
  Result<std::string> source = readRegularFile(path);
  // A read error, or a raw request, returns the read result unchanged.
  if (!source.ok() || raw) return source;
  Result<std::string> scaled = scaleImage(*source, extensionOf(path), limit);
  if (scaled.ok()) return scaled;
  if (scaled.status().code() == Code::kUnavailable) return source;  // sent as it is
  return scaled.status();
}

OpResult pullImg(const std::vector<std::string>& args, const std::string& dir) {
  PullImgArgs parsed = parsePullImgArgs(args);
  OpResult result;
  for (const std::string& path : parsed.paths) {
    // The output line shows the path as given, and the attached file is named by its base name.
    Result<std::string> bytes = loadImage(abs(dir, path), parsed.raw, parsed.limit);
    if (!bytes.ok()) {
      result.output += fill("%s: %v\n", {path, bytes.status().message()});
      result.exitCode = 1;
      continue;
    }
    result.output += fill("%s (%d bytes)\n", {path, std::to_string(bytes->size())});
    result.files.push_back({baseName(path), std::move(*bytes)});
  }
  return result;
}

}  // namespace qel
