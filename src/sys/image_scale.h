// Scaling an image to fit a size limit, in the image's own format. Linux
// scales in memory with the system's codecs (image_scale_linux.cpp); macOS asks
// its image tool `sips` (image_scale_macos.cpp). Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "sys/status.h"

namespace qel {

// Above this many pixels an image is refused before it is decoded.
inline constexpr long long kMaxImagePixels = 100'000'000;

// The size whose longer side is `limit`, the other side rounded and at least 1
// pixel, keeping the aspect of width × height.
struct ImageSize {
  int width = 0;
  int height = 0;
};
ImageSize fitWithin(int width, int height, int limit);

// The image in `source` scaled so that neither side exceeds `limit` pixels,
// keeping aspect, format, transparency and orientation; an image already within
// the limit comes back as its own bytes. `extension` is the source name's
// extension (".png"), which only the macOS tool needs.
// Errors: kUnavailable when the image cannot be scaled (not an image, corrupt,
// an unknown format, a limit below 1, too many pixels, no tool): the caller
// sends the source. Any other code is a failure of this machine (the macOS
// tool's temporary copy cannot be made, a codec's library cannot be loaded),
// which the caller reports.
Result<std::string> scaleImage(std::string_view source, std::string_view extension, int limit);

}  // namespace qel
