// The codecs behind scaleImage on Linux, one per format, each over the
// system's own library. The caller has recognised the format by its first
// bytes and checked the limit. Every failure is kUnavailable but a library
// that cannot be loaded (kInternal: this machine's fault, not the image's).
#pragma once

#include <string>
#include <string_view>

#include "sys/image_scale.h"
#include "sys/status.h"

namespace qel {

Result<std::string> scalePng(std::string_view source, int limit);
Result<std::string> scaleJpeg(std::string_view source, int limit);
Result<std::string> scaleWebp(std::string_view source, int limit);
Result<std::string> scaleGif(std::string_view source, int limit);
Result<std::string> scaleBmp(std::string_view source, int limit);

// The size to scale a width × height image to: the same size when it is within
// the limit (the caller then sends the source), an error when it has no pixels
// or more than kMaxImagePixels.
Result<ImageSize> targetSize(int width, int height, int limit);

inline Status cannotScale(std::string why) { return Status(Code::kUnavailable, std::move(why)); }

// OK when every library a format needs has loaded; else why not, for that format alone.
template <typename... Loaded>
Status codecReady(const char* format, const Loaded&... loaded) {
  Status missing;
  ((missing = missing.ok() && !loaded.ok() ? Status(Code::kInternal, std::string(format) + ": " + loaded.message())
                                           : missing),
   ...);
  return missing;
}

}  // namespace qel
