// PNG through libpng: rows are decoded one at a time into the resizer (whole
// images only when interlaced), the result written back as 8-bit PNG with the
// same channels and colour profile.
//
// libpng reports errors by longjmp to the setjmp of the function that called
// it; each such function below holds nothing that needs a destructor.
#include <png.h>

#include <csetjmp>
#include <vector>

#include "sys/image_codecs_linux.h"
#include "sys/image_libs_linux.h"
#include "sys/image_resize_linux.h"

namespace qel {
namespace {

// png_jmpbuf, through the loaded library.
std::jmp_buf& jumpBuffer(png_structp png) { return *libpng().png_set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf)); }

// The unread rest of the source; readData moves data forward and shrinks left by the same amount,
// so left is always the count of bytes after data.
struct Input {
  const unsigned char* data;
  size_t left;
};

// A request past the end calls png_error, which reaches fail and longjmps to the setjmp of
// whichever read function is running, so a truncated file makes that function return false instead
// of copying past the buffer.
void readData(png_structp png, png_bytep into, size_t size) {
  auto* in = static_cast<Input*>(libpng().png_get_io_ptr(png));
  if (size > in->left) libpng().png_error(png, "truncated");
  std::copy(in->data, in->data + size, into);
  in->data += size;
  in->left -= size;
}

// Appends the encoded bytes to the std::string that writeImage registers as the io pointer.
void writeData(png_structp png, png_bytep data, size_t size) {
  static_cast<std::string*>(libpng().png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}

// Errors jump back to the caller's setjmp without a word; warnings are dropped.
void fail(png_structp png, png_const_charp) { libpng().png_longjmp(png, 1); }
void quiet(png_structp, png_const_charp) {}

// If png_create_read_struct fails, png is null and so is info, which is why scalePng checks only
// info.
struct Reader {
  png_structp png = libpng().png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, fail, quiet);
  png_infop info = png ? libpng().png_create_info_struct(png) : nullptr;
  ~Reader() { libpng().png_destroy_read_struct(&png, &info, nullptr); }
};

struct Writer {
  png_structp png = libpng().png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, fail, quiet);
  png_infop info = png ? libpng().png_create_info_struct(png) : nullptr;
  ~Writer() { libpng().png_destroy_write_struct(&png, &info); }
};

bool readHeader(png_structp png, png_infop info, Input* in, png_uint_32* width, png_uint_32* height) {
  // Each function that calls libpng sets its own jump point, since a longjmp into a function that
  // has already returned is undefined.
  if (setjmp(jumpBuffer(png))) return false;
  libpng().png_set_read_fn(png, in, readData);
  libpng().png_read_info(png, info);
  *width = libpng().png_get_image_width(png, info);
  *height = libpng().png_get_image_height(png, info);
  return true;
}

// Asks for 8-bit gray, gray+alpha, RGB or RGBA rows; the number of passes.
bool setTransforms(png_structp png, png_infop info, int* passes, int* channels) {
  if (setjmp(jumpBuffer(png))) return false;
  libpng().png_set_expand(png);  // palette to RGB, tRNS to alpha, low bit depths to 8
  libpng().png_set_scale_16(png);
  *passes = libpng().png_set_interlace_handling(png);
  // Must follow the transforms so that png_get_channels reports the count after expansion: a
  // palette image then gives 3, or 4 when it has a tRNS chunk.
  libpng().png_read_update_info(png, info);
  *channels = libpng().png_get_channels(png, info);
  return true;
}

bool readRows(png_structp png, png_infop info, RowResizer* resizer, int height) {
  if (setjmp(jumpBuffer(png))) return false;
  for (int y = 0; y < height; ++y) {
    // Each row is decoded straight into the resizer's band, so only that band, never the whole
    // image, is held.
    libpng().png_read_row(png, resizer->nextRow(), nullptr);
    if (!resizer->push()) return false;
  }
  // Reading the trailing chunks makes damage after the image data fail this call too.
  libpng().png_read_end(png, info);
  return true;
}

bool readInterlaced(png_structp png, png_infop info, png_bytepp rows) {
  if (setjmp(jumpBuffer(png))) return false;
  libpng().png_read_image(png, rows);
  libpng().png_read_end(png, info);
  return true;
}

bool writeImage(png_structp png, png_infop info, const RowResizer* image, int colorType, const char* iccName,
                png_const_bytep icc, png_uint_32 iccSize, std::string* out) {
  if (setjmp(jumpBuffer(png))) return false;
  libpng().png_set_write_fn(png, out, writeData, nullptr);
  libpng().png_set_compression_level(png, 1);  // a third of the default level's time for an eighth more bytes
  libpng().png_set_IHDR(png, info, image->width(), image->height(), 8, colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // icc and iccName still belong to the reader, which scalePng destroys only after the writer, so
  // they stay valid through png_write_info.
  if (icc) libpng().png_set_iCCP(png, info, iccName, PNG_COMPRESSION_TYPE_BASE, icc, iccSize);
  libpng().png_write_info(png, info);
  size_t stride = static_cast<size_t>(image->width()) * image->channels();
  for (int y = 0; y < image->height(); ++y)
    libpng().png_write_row(png, image->pixels().data() + static_cast<size_t>(y) * stride);
  libpng().png_write_end(png, info);
  return true;
}

}  // namespace

Result<std::string> scalePng(std::string_view source, int limit) {
  if (Status ready = codecReady("png", loadLibPng().status(), loadLibStb().status()); !ready.ok()) return ready;
  Reader reader;
  if (!reader.info) return cannotScale("png: out of memory");
  Input in{reinterpret_cast<const unsigned char*>(source.data()), source.size()};
  png_uint_32 width = 0, height = 0;
  if (!readHeader(reader.png, reader.info, &in, &width, &height)) return cannotScale("png: bad header");
  // targetSize and RowResizer take int, so larger dimensions would not survive the casts below.
  if (width > INT32_MAX || height > INT32_MAX) return cannotScale("image too large");
  Result<ImageSize> target = targetSize(static_cast<int>(width), static_cast<int>(height), limit);
  if (!target.ok()) return target.status();
  if (target->width == static_cast<int>(width) && target->height == static_cast<int>(height))
    return std::string(source);

  int passes = 1, channels = 0;
  if (!setTransforms(reader.png, reader.info, &passes, &channels) || channels < 1 || channels > 4)
    return cannotScale("png: unsupported layout");
  // Alpha is the last channel when there is one: 2 channels (gray, alpha) give index 1, 4 (RGBA)
  // give 3, while 1 or 3 give -1.
  int alpha = channels == 2 || channels == 4 ? channels - 1 : -1;
  RowResizer resizer(static_cast<int>(width), static_cast<int>(height), target->width, target->height, channels,
                     alpha);
  if (passes == 1) {
    if (!readRows(reader.png, reader.info, &resizer, static_cast<int>(height))) return cannotScale("png: corrupt");
  } else {
    // Interlaced rows are complete only after the last pass.
    size_t stride = static_cast<size_t>(width) * channels;
    // The whole expanded image is held here; for example 1000 × 800 RGBA needs 3,200,000 bytes.
    std::vector<unsigned char> whole(stride * height);
    std::vector<png_bytep> rows(height);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = whole.data() + y * stride;
    if (!readInterlaced(reader.png, reader.info, rows.data())) return cannotScale("png: corrupt");
    for (png_uint_32 y = 0; y < height; ++y) {
      // Once every pass is done, the rows are fed to the resizer in order, as a non-interlaced
      // image would be.
      std::copy(rows[y], rows[y] + stride, resizer.nextRow());
      if (!resizer.push()) return cannotScale("png: resize failed");
    }
  }

  png_charp iccName = nullptr;
  png_bytep icc = nullptr;
  png_uint_32 iccSize = 0;
  int compression = 0;
  // Without an iCCP chunk the outputs are not relied on; setting icc to null makes writeImage skip
  // the profile.
  if (!libpng().png_get_iCCP(reader.png, reader.info, &iccName, &compression, &icc, &iccSize)) icc = nullptr;
  // Indexed by channels - 1, which the check after setTransforms keeps within 0 to 3.
  static constexpr int kColorTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                        PNG_COLOR_TYPE_RGB_ALPHA};
  Writer writer;
  std::string out;
  // png is null only when info is, so checking info covers a failed write struct as well.
  if (!writer.info ||
      !writeImage(writer.png, writer.info, &resizer, kColorTypes[channels - 1], iccName, icc, iccSize, &out))
    return cannotScale("png: cannot encode");
  return out;
}

}  // namespace qel
