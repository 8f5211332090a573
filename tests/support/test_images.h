// Images made and examined by tests and benchmarks, with the system's codecs
// (Linux): smooth gradients with a little noise, like a photo, so every codec
// has real work to do. Pure apart from memory.
#pragma once

#include <string>
#include <string_view>

namespace qel::testing {

enum class ImageFormat { kPng, kJpeg, kWebp, kGif, kBmp, kUnknown };

// An image of width × height in `format`; with `alpha`, its left quarter is
// transparent. GIF images have `frames` frames (a 256-colour palette).
std::string makeImage(ImageFormat format, int width, int height, bool alpha = false, int frames = 1);

// What a test can ask of an encoded image; format kUnknown when it is none.
struct ImageInfo {
  ImageFormat format = ImageFormat::kUnknown;
  int width = 0;
  int height = 0;
  bool alpha = false;  // PNG, WebP and BMP: an alpha channel; GIF: a transparent colour
  int frames = 1;      // GIF only
};
ImageInfo imageInfo(std::string_view bytes);

const char* formatName(ImageFormat format);

}  // namespace qel::testing
