/*
 * Makes small test images in PNG, JPEG, BMP, WebP and GIF from one deterministic pixel pattern,
 * and reads back their format, size, transparency and frame count. makeImage passes GIF to
 * makeGif, which builds frames with giflib and writes them through writeGifData into a string. The
 * other formats encode the same pixels with libpng, stb_image_write or libwebp. imageInfo
 * recognises WebP and GIF from their leading bytes and hands every other input to stb_image,
 * naming the format afterwards from its prefix.
 */
#include "test_images.h"

#include <gif_lib.h>
#include <png.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace qel::testing {
namespace {

// Output callback for stb's writers; context is the std::string being filled.
void append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// Gradients with a little deterministic noise; alpha 0 in the left quarter.
std::vector<uint8_t> pixels(int width, int height, int channels, int frame = 0) {
  std::vector<uint8_t> p(static_cast<size_t>(width) * height * channels);
  // A fixed seed, so equal sizes and frame numbers always give equal pixels. The unsigned step
  // wraps modulo 2^32.
  uint32_t noise = 12345;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      noise = noise * 1103515245 + 12345;
      // The bits from 16 up, modulo 16, give a noise value from 0 to 15, added to red and blue.
      int n = static_cast<int>((noise >> 16) % 16);
      uint8_t* px = &p[(static_cast<size_t>(y) * width + x) * channels];
      // Each frame shifts red by 40, so GIF frames differ. & 0xFF wraps the sum: x=0, n=15 and
      // frame=7 give 295, stored as 39.
      px[0] = static_cast<uint8_t>((x * 255 / width + n + frame * 40) & 0xFF);
      px[1] = static_cast<uint8_t>(y * 255 / height);
      px[2] = static_cast<uint8_t>(((x + y) * 127 / (width + height) + n) & 0xFF);
      // For width 8, columns 0 and 1 are fully transparent.
      if (channels == 4) px[3] = x < width / 4 ? 0 : 255;
    }
  return p;
}

int writeGifData(GifFileType* gif, const GifByteType* data, int size) {
  // UserData is the string given to EGifOpen. Returning size reports every byte as written.
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  return size;
}

struct GifInput {
  std::string_view data;
};

int readGifData(GifFileType* gif, GifByteType* into, int size) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  // Hands out at most what remains and consumes it, so reads past the end return fewer bytes, down
  // to 0.
  size_t n = std::min(in->data.size(), static_cast<size_t>(size));
  std::memcpy(into, in->data.data(), n);
  in->data.remove_prefix(n);
  return static_cast<int>(n);
}

// A 6×6×6 colour cube plus grey; index 255 is the transparent colour.
std::string makeGif(int width, int height, bool alpha, int frames) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, writeGifData, &error);
  GifColorType colors[256] = {};
  // Index i splits into three base-6 digits scaled by 51: i=215 gives 255,255,255 and i=0 gives
  // black.
  for (int i = 0; i < 216; ++i)
    colors[i] = {static_cast<GifByteType>(i / 36 * 51), static_cast<GifByteType>(i / 6 % 6 * 51),
                 static_cast<GifByteType>(i % 6 * 51)};
  gif->SWidth = width;
  gif->SHeight = height;
  gif->SColorResolution = 8;
  gif->SColorMap = GifMakeMapObject(256, colors);
  for (int f = 0; f < frames; ++f) {
    std::vector<uint8_t> rgb = pixels(width, height, 3, f);
    SavedImage* image = GifMakeSavedImage(gif, nullptr);
    image->ImageDesc = {0, 0, width, height, false, nullptr};
    image->RasterBits = static_cast<GifByteType*>(malloc(static_cast<size_t>(width) * height));
    for (int i = 0; i < width * height; ++i) {
      const uint8_t* px = &rgb[static_cast<size_t>(i) * 3];
      // With alpha, the left quarter of each row gets index 255; i % width is the column.
      bool clear = alpha && i % width < width / 4;
      // Each channel falls to one of six levels: (255,128,0) gives 5*36+2*6+0=192.
      image->RasterBits[i] = clear ? 255 : static_cast<GifByteType>(px[0] / 51 * 36 + px[1] / 51 * 6 + px[2] / 51);
    }
    // Disposal to background, no user input, a delay of 10 hundredths of a second, and 255 as the
    // transparent index only when alpha is requested.
    GraphicsControlBlock gcb{DISPOSE_BACKGROUND, false, 10, alpha ? 255 : NO_TRANSPARENT_COLOR};
    EGifGCBToSavedExtension(&gcb, gif, f);
  }
  // Spewing closes the file but leaves its frames and the palette given (it
  // writes a copy) to the caller.
  GifFileType written{};
  written.SavedImages = gif->SavedImages;
  written.ImageCount = gif->ImageCount;
  ColorMapObject* palette = gif->SColorMap;
  EGifSpew(gif);
  // Freed through the copies taken before spewing, because gif itself no longer exists at this
  // point.
  GifFreeSavedImages(&written);
  GifFreeMapObject(palette);
  return out;
}

}  // namespace

std::string makeImage(ImageFormat format, int width, int height, bool alpha, int frames) {
  if (format == ImageFormat::kGif) return makeGif(width, height, alpha, frames);
  // Only reached for formats other than GIF.
  int channels = alpha ? 4 : 3;
  std::vector<uint8_t> p = pixels(width, height, channels);
  std::string out;
  // Bytes per row: width 100 with alpha gives 400.
  int stride = width * channels;
  switch (format) {
    case ImageFormat::kPng: {
      // libpng's simplified writer: zlib is many times faster than stb's own deflate.
      png_image image{};
      image.version = PNG_IMAGE_VERSION;
      image.width = static_cast<png_uint_32>(width);
      image.height = static_cast<png_uint_32>(height);
      image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
      image.flags = PNG_IMAGE_FLAG_FAST;
      png_alloc_size_t size = 0;
      // Sizes the output first. size then holds an upper bound, which the write call replaces with
      // the real length. A failed write leaves out empty.
      png_image_write_get_memory_size(image, size, 0, p.data(), stride, nullptr);
      out.resize(size);
      if (!png_image_write_to_memory(&image, out.data(), &size, 0, p.data(), stride, nullptr)) out.clear();
      out.resize(size);
      break;
    }
    case ImageFormat::kJpeg:
      // JPEG has no alpha channel, so three-channel pixels are made afresh at quality 90, whatever
      // `alpha` says.
      stbi_write_jpg_to_func(append, &out, width, height, 3, pixels(width, height, 3).data(), 90);
      break;
    case ImageFormat::kBmp:
      stbi_write_bmp_to_func(append, &out, width, height, channels, p.data());
      break;
    case ImageFormat::kWebp: {
      uint8_t* encoded = nullptr;
      // Quality 80. libwebp allocates the output, which is copied and then released with WebPFree.
      size_t size = alpha ? WebPEncodeRGBA(p.data(), width, height, stride, 80, &encoded)
                          : WebPEncodeRGB(p.data(), width, height, stride, 80, &encoded);
      out.assign(reinterpret_cast<const char*>(encoded), size);
      WebPFree(encoded);
      break;
    }
    // kUnknown, or any other value, yields an empty string.
    default:
      break;
  }
  return out;
}

ImageInfo imageInfo(std::string_view bytes) {
  ImageInfo info;
  auto starts = [bytes](std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
  // A RIFF container with WEBP at offset 8. WebPGetFeatures reads the size and alpha, and the
  // frame count is reported as 1.
  if (bytes.size() >= 12 && starts("RIFF") && bytes.substr(8, 4) == "WEBP") {
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &f) != VP8_STATUS_OK)
      return info;
    return {ImageFormat::kWebp, f.width, f.height, f.has_alpha != 0, 1};
  }
  if (starts("GIF8")) {
    GifInput in{bytes};
    int error = 0;
    GifFileType* gif = DGifOpen(&in, readGifData, &error);
    if (!gif) return info;
    if (DGifSlurp(gif) == GIF_OK) {
      GraphicsControlBlock gcb{};
      // Transparency is read only from the first frame's graphics control block; a negative
      // TransparentColor means none.
      bool transparent = DGifSavedExtensionToGCB(gif, 0, &gcb) == GIF_OK && gcb.TransparentColor >= 0;
      info = {ImageFormat::kGif, gif->SWidth, gif->SHeight, transparent, gif->ImageCount};
    }
    DGifCloseFile(gif, &error);
    return info;
  }
  int w = 0, h = 0, comp = 0;
  // Input that stb_image cannot read returns the default info.
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h,
                             &comp))
    return info;
  ImageFormat format = starts("\x89PNG") ? ImageFormat::kPng
                       : starts("\xFF\xD8") ? ImageFormat::kJpeg
                       : starts("BM")       ? ImageFormat::kBmp
                                            : ImageFormat::kUnknown;
  // stb's component counts 2 (grey with alpha) and 4 (RGBA) are the two that carry transparency.
  return {format, w, h, comp == 2 || comp == 4, 1};
}

const char* formatName(ImageFormat format) {
  static const char* const kNames[] = {"PNG", "JPEG", "WebP", "GIF", "BMP", "unknown"};
  // Indexed by the enum's numeric value, so kNames must list the names in ImageFormat's order.
  return kNames[static_cast<int>(format)];
}

}  // namespace qel::testing
