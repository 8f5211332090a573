// Scaling in memory with the codecs of the system: libpng, libjpeg-turbo,
// libwebp, giflib and stb_image for BMP; the format comes from the content,
// never from the name.
#include <string_view>

#include "sys/image_codecs_linux.h"
#include "sys/image_scale.h"

namespace qel {

Result<ImageSize> targetSize(int width, int height, int limit) {
  if (width < 1 || height < 1) return cannotScale("image has no pixels");
  if (static_cast<long long>(width) * height > kMaxImagePixels) return cannotScale("image too large");
  if (width <= limit && height <= limit) return ImageSize{width, height};
  return fitWithin(width, height, limit);
}

Result<std::string> scaleImage(std::string_view source, std::string_view, int limit) {
  if (limit < 1) return cannotScale("size limit below 1");
  auto startsWith = [source](std::string_view magic) { return source.substr(0, magic.size()) == magic; };
  if (startsWith("\x89PNG\r\n\x1a\n")) return scalePng(source, limit);
  if (startsWith("\xFF\xD8\xFF")) return scaleJpeg(source, limit);
  if (startsWith("GIF87a") || startsWith("GIF89a")) return scaleGif(source, limit);
  if (source.size() >= 12 && startsWith("RIFF") && source.substr(8, 4) == "WEBP") return scaleWebp(source, limit);
  if (startsWith("BM")) return scaleBmp(source, limit);
  return cannotScale("not a PNG, JPEG, GIF, WebP or BMP image");
}

}  // namespace qel
