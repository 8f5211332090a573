// GIF through giflib: every frame is composed on the canvas as a viewer would
// (disposal and transparency), the canvas resized, and the result quantized
// back to 256 colours with giflib's own quantizer; index 255 is kept for
// transparency. Each output frame covers the whole canvas and is cleared after
// it is shown, so frames never depend on one another.
#include <gif_lib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "sys/image_codecs_linux.h"
#include "sys/image_libs_linux.h"
#include "sys/image_resize_linux.h"

namespace qel {
namespace {

constexpr int kTransparentIndex = 255;

struct Input {
  const GifByteType* data;
  size_t left;
};

int readData(GifFileType* gif, GifByteType* into, int size) {
  auto* in = static_cast<Input*>(gif->UserData);
  size_t n = std::min(in->left, static_cast<size_t>(size));
  std::memcpy(into, in->data, n);
  in->data += n;
  in->left -= n;
  return static_cast<int>(n);
}

int writeData(GifFileType* gif, const GifByteType* data, int size) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  return size;
}

struct Decoder {
  Input in;
  GifFileType* gif;
  explicit Decoder(std::string_view source)
      : in{reinterpret_cast<const GifByteType*>(source.data()), source.size()}, gif(nullptr) {
    int error = 0;
    gif = giflib().DGifOpen(&in, readData, &error);
  }
  ~Decoder() {
    int error = 0;
    if (gif) giflib().DGifCloseFile(gif, &error);
  }
};

// The pixels of all frames together, read from the frame headers without
// decoding them; -1 when the file is damaged.
long long framePixels(std::string_view source) {
  Decoder d(source);
  if (!d.gif) return -1;
  long long total = 0;
  for (;;) {
    GifRecordType type;
    if (giflib().DGifGetRecordType(d.gif, &type) != GIF_OK) return -1;
    if (type == TERMINATE_RECORD_TYPE) return total;
    GifByteType* block = nullptr;
    if (type == IMAGE_DESC_RECORD_TYPE) {
      int code = 0;
      if (giflib().DGifGetImageDesc(d.gif) != GIF_OK) return -1;
      total += static_cast<long long>(d.gif->Image.Width) * d.gif->Image.Height;
      if (total > kMaxImagePixels) return total;
      if (giflib().DGifGetCode(d.gif, &code, &block) != GIF_OK) return -1;
      while (block)
        if (giflib().DGifGetCodeNext(d.gif, &block) != GIF_OK) return -1;
    } else if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      if (giflib().DGifGetExtension(d.gif, &code, &block) != GIF_OK) return -1;
      while (block)
        if (giflib().DGifGetExtensionNext(d.gif, &block) != GIF_OK) return -1;
    }
  }
}

// Draws a frame onto the RGBA canvas, clipped to it.
void draw(const SavedImage& frame, const ColorMapObject& colors, int transparent, std::vector<uint8_t>& canvas,
          int width, int height) {
  const GifImageDesc& d = frame.ImageDesc;
  for (int y = 0; y < d.Height; ++y) {
    int cy = d.Top + y;
    if (cy < 0 || cy >= height) continue;
    for (int x = 0; x < d.Width; ++x) {
      int cx = d.Left + x;
      int index = frame.RasterBits[static_cast<size_t>(y) * d.Width + x];
      if (cx < 0 || cx >= width || index == transparent || index >= colors.ColorCount) continue;
      uint8_t* px = &canvas[(static_cast<size_t>(cy) * width + cx) * 4];
      const GifColorType& c = colors.Colors[index];
      px[0] = c.Red, px[1] = c.Green, px[2] = c.Blue, px[3] = 255;
    }
  }
}

void clear(const GifImageDesc& d, std::vector<uint8_t>& canvas, int width, int height) {
  for (int y = std::max(0, d.Top); y < std::min(height, d.Top + d.Height); ++y)
    for (int x = std::max(0, d.Left); x < std::min(width, d.Left + d.Width); ++x)
      std::memset(&canvas[(static_cast<size_t>(y) * width + x) * 4], 0, 4);
}

// One output frame: the resized canvas quantized to a local palette.
bool addFrame(GifFileType* out, const SavedImage& source, const std::vector<uint8_t>& rgba, int width, int height,
              int delay) {
  size_t count = static_cast<size_t>(width) * height;
  std::vector<GifByteType> red(count), green(count), blue(count);
  bool anyClear = false;
  for (size_t i = 0; i < count; ++i) {
    red[i] = rgba[i * 4], green[i] = rgba[i * 4 + 1], blue[i] = rgba[i * 4 + 2];
    anyClear = anyClear || rgba[i * 4 + 3] < 128;
  }
  SavedImage* frame = giflib().GifMakeSavedImage(out, nullptr);
  if (!frame) return false;
  frame->ImageDesc = {0, 0, width, height, false, nullptr};
  frame->RasterBits = static_cast<GifByteType*>(std::malloc(count));
  GifColorType colors[256] = {};
  int size = anyClear ? kTransparentIndex : 256;
  if (!frame->RasterBits ||
      giflib().GifQuantizeBuffer(static_cast<unsigned>(width), static_cast<unsigned>(height), &size, red.data(), green.data(),
                        blue.data(), frame->RasterBits, colors) != GIF_OK)
    return false;
  frame->ImageDesc.ColorMap = giflib().GifMakeMapObject(256, colors);
  if (!frame->ImageDesc.ColorMap) return false;
  if (anyClear)
    for (size_t i = 0; i < count; ++i)
      if (rgba[i * 4 + 3] < 128) frame->RasterBits[i] = kTransparentIndex;
  // Keep the frame's other extensions (the loop count rides on the first).
  for (int b = 0; b < source.ExtensionBlockCount; ++b) {
    const ExtensionBlock& e = source.ExtensionBlocks[b];
    if (e.Function != GRAPHICS_EXT_FUNC_CODE &&
        giflib().GifAddExtensionBlock(&frame->ExtensionBlockCount, &frame->ExtensionBlocks, e.Function, e.ByteCount,
                             e.Bytes) != GIF_OK)
      return false;
  }
  GraphicsControlBlock gcb{DISPOSE_BACKGROUND, false, delay, anyClear ? kTransparentIndex : NO_TRANSPARENT_COLOR};
  return giflib().EGifGCBToSavedExtension(&gcb, out, out->ImageCount - 1) == GIF_OK;
}

// Writes the file (or only closes it) and frees it. Closing frees the file but
// not its frames, so they are freed here.
bool finish(GifFileType* out, bool write) {
  GifFileType frames{};
  frames.SavedImages = out->SavedImages;
  frames.ImageCount = out->ImageCount;
  int error = 0;
  bool written = write ? giflib().EGifSpew(out) == GIF_OK : (giflib().EGifCloseFile(out, &error), false);
  giflib().GifFreeSavedImages(&frames);
  return written;
}

}  // namespace

Result<std::string> scaleGif(std::string_view source, int limit) {
  if (Status ready = codecReady("gif", loadGiflib().status(), loadLibStb().status()); !ready.ok()) return ready;
  Decoder d(source);
  if (!d.gif) return cannotScale("gif: bad header");
  int width = d.gif->SWidth, height = d.gif->SHeight;
  Result<ImageSize> target = targetSize(width, height, limit);
  if (!target.ok()) return target.status();
  if (target->width == width && target->height == height) return std::string(source);
  long long pixels = framePixels(source);
  if (pixels < 0) return cannotScale("gif: corrupt");
  if (pixels > kMaxImagePixels) return cannotScale("image too large");
  if (giflib().DGifSlurp(d.gif) != GIF_OK || d.gif->ImageCount < 1) return cannotScale("gif: corrupt");
  // Every frame costs a whole canvas: many tiny frames on a large canvas are
  // as much work as one huge image.
  if (static_cast<long long>(d.gif->ImageCount) * width * height > kMaxImagePixels)
    return cannotScale("image too large");

  std::string encoded;
  int error = 0;
  GifFileType* out = giflib().EGifOpen(&encoded, writeData, &error);
  if (!out) return cannotScale("gif: cannot encode");
  out->SWidth = target->width;
  out->SHeight = target->height;
  out->SColorResolution = 8;
  std::vector<uint8_t> canvas(static_cast<size_t>(width) * height * 4, 0);
  std::vector<uint8_t> saved;
  bool ok = true;
  for (int i = 0; ok && i < d.gif->ImageCount; ++i) {
    const SavedImage& frame = d.gif->SavedImages[i];
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
    giflib().DGifSavedExtensionToGCB(d.gif, i, &gcb);
    const ColorMapObject* colors = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : d.gif->SColorMap;
    if (!colors || !frame.RasterBits) {
      ok = false;
      break;
    }
    if (gcb.DisposalMode == DISPOSE_PREVIOUS) saved = canvas;
    draw(frame, *colors, gcb.TransparentColor, canvas, width, height);
    RowResizer resizer(width, height, target->width, target->height, 4, 3);
    for (int y = 0; ok && y < height; ++y) {
      std::memcpy(resizer.nextRow(), &canvas[static_cast<size_t>(y) * width * 4], static_cast<size_t>(width) * 4);
      ok = resizer.push();
    }
    ok = ok && addFrame(out, frame, resizer.pixels(), target->width, target->height, gcb.DelayTime);
    if (gcb.DisposalMode == DISPOSE_BACKGROUND) clear(frame.ImageDesc, canvas, width, height);
    if (gcb.DisposalMode == DISPOSE_PREVIOUS) canvas.swap(saved);
  }
  if (!finish(out, ok)) return cannotScale("gif: cannot scale");
  return encoded;
}

}  // namespace qel
