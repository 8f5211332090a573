// BMP through stb_image and stb_image_write (24-bit, or 32-bit with alpha).
// A BMP is stored uncompressed, so decoding it whole costs no more than its file.
#include <stb_image.h>
#include <stb_image_write.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "sys/image_codecs_linux.h"
#include "sys/image_libs_linux.h"
#include "sys/image_resize_linux.h"

namespace qel {
namespace {

void append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// The little-endian field of `size` bytes at `at`; bytes past the end count as 0.
uint64_t field(std::string_view source, size_t at, size_t size) {
  uint64_t value = 0;
  for (size_t i = size; i-- > 0;)
    value = value << 8 | (at + i < source.size() ? static_cast<unsigned char>(source[at + i]) : 0);
  return value;
}

uint64_t fileSize(std::string_view source) { return field(source, 2, 4); }

// Where the last row of pixels ends: the pixel data's offset and the rows,
// each padded to 4 bytes. The depth sits after 16-bit dimensions in the old
// 12-byte header and after 32-bit ones in every later one.
uint64_t pixelsEnd(std::string_view source, int width, int height) {
  uint64_t depth = field(source, 14, 4) == 12 ? field(source, 24, 2) : field(source, 28, 2);
  uint64_t stride = (static_cast<uint64_t>(width) * depth + 31) / 32 * 4;
  return field(source, 10, 4) + stride * static_cast<uint64_t>(height);
}

}  // namespace

Result<std::string> scaleBmp(std::string_view source, int limit) {
  if (Status ready = codecReady("bmp", loadLibStb().status()); !ready.ok()) return ready;
  const auto* data = reinterpret_cast<const stbi_uc*>(source.data());
  int length = source.size() > INT32_MAX ? INT32_MAX : static_cast<int>(source.size());
  int width = 0, height = 0, channels = 0;
  if (!libstb().stbi_info_from_memory(data, length, &width, &height, &channels)) return cannotScale("bmp: bad header");
  // The reader fills a short file with black; its header says how long it must be.
  if (fileSize(source) > source.size()) return cannotScale("bmp: truncated");
  Result<ImageSize> target = targetSize(width, height, limit);
  if (!target.ok()) return target.status();
  if (target->width == width && target->height == height) return std::string(source);
  // That size is the header's word alone: were the rows of pixels its
  // dimensions call for not all there, a header of a few bytes would have
  // a whole canvas of black decoded.
  if (pixelsEnd(source, width, height) > source.size()) return cannotScale("bmp: truncated");

  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(libstb().stbi_load_from_memory(data, length, &width, &height, &channels, 0),
                                                   libstb().stbi_image_free);
  if (!pixels || (channels != 3 && channels != 4)) return cannotScale("bmp: corrupt");
  RowResizer resizer(width, height, target->width, target->height, channels, channels == 4 ? 3 : -1);
  size_t stride = static_cast<size_t>(width) * channels;
  for (int y = 0; y < height; ++y) {
    std::memcpy(resizer.nextRow(), pixels.get() + y * stride, stride);
    if (!resizer.push()) return cannotScale("bmp: resize failed");
  }
  std::string out;
  if (!libstb().stbi_write_bmp_to_func(append, &out, resizer.width(), resizer.height(), channels, resizer.pixels().data()))
    return cannotScale("bmp: cannot encode");
  return out;
}

}  // namespace qel
