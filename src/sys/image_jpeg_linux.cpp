// JPEG through libjpeg-turbo: the decoder's DCT scaling makes the largest cut
// (to the smallest eighth still at least the target), the resizer the rest.
// The Exif segment (with the orientation) and the colour profile are copied
// into the output, so viewers turn and colour it as they did the source.
//
// libjpeg reports errors by longjmp to the setjmp of the function that called
// it; each such function below holds nothing that needs a destructor.
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared before it
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#include "sys/image_codecs_linux.h"
#include "sys/image_libs_linux.h"
#include "sys/image_resize_linux.h"

namespace qel {
namespace {

struct ErrorJump {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void onError(j_common_ptr common) { longjmp(reinterpret_cast<ErrorJump*>(common->err)->jump, 1); }
void onMessage(j_common_ptr) {}

// A progressive file of thousands of tiny scans takes minutes to decode; real
// ones have a few dozen at most.
constexpr int kMaxScans = 500;

void onProgress(j_common_ptr common) {
  if (reinterpret_cast<j_decompress_ptr>(common)->input_scan_number > kMaxScans) common->err->error_exit(common);
}

struct Codec {
  ErrorJump inErr, outErr;
  jpeg_progress_mgr progress{};
  jpeg_decompress_struct in;
  jpeg_compress_struct out;
  unsigned char* encoded = nullptr;
  unsigned long encodedSize = 0;
  Codec() {
    std::memset(&in, 0, sizeof in);
    std::memset(&out, 0, sizeof out);
    in.err = libjpeg().jpeg_std_error(&inErr.mgr);
    out.err = libjpeg().jpeg_std_error(&outErr.mgr);
    inErr.mgr.error_exit = outErr.mgr.error_exit = onError;
    inErr.mgr.output_message = outErr.mgr.output_message = onMessage;
  }
  ~Codec() {
    libjpeg().jpeg_destroy_decompress(&in);
    libjpeg().jpeg_destroy_compress(&out);
    std::free(encoded);
  }
};

constexpr int kExifMarker = JPEG_APP0 + 1;
constexpr int kQuality = 90;

bool readHeader(Codec* c, const unsigned char* data, size_t size) {
  if (setjmp(c->inErr.jump)) return false;
  libjpeg().jpeg_CreateDecompress(&c->in, JPEG_LIB_VERSION, sizeof(c->in));
  c->progress.progress_monitor = onProgress;
  c->in.progress = &c->progress;
  libjpeg().jpeg_mem_src(&c->in, data, static_cast<unsigned long>(size));
  libjpeg().jpeg_save_markers(&c->in, kExifMarker, 0xFFFF);
  libjpeg().jpeg_save_markers(&c->in, JPEG_APP0 + 2, 0xFFFF);  // ICC profile chunks
  libjpeg().jpeg_read_header(&c->in, TRUE);
  return true;
}

// Decodes at the smallest scale n/8 that is still at least the target.
bool startDecoding(Codec* c, int width, int height) {
  if (setjmp(c->inErr.jump)) return false;
  unsigned n = 1;
  while (n < 8 && (c->in.image_width * n + 7) / 8 < static_cast<unsigned>(width)) ++n;
  while (n < 8 && (c->in.image_height * n + 7) / 8 < static_cast<unsigned>(height)) ++n;
  c->in.scale_num = n;
  c->in.scale_denom = 8;
  c->in.out_color_space = c->in.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
  libjpeg().jpeg_start_decompress(&c->in);
  return true;
}

bool readRows(Codec* c, RowResizer* resizer) {
  if (setjmp(c->inErr.jump)) return false;
  while (c->in.output_scanline < c->in.output_height) {
    JSAMPROW row = resizer->nextRow();
    if (libjpeg().jpeg_read_scanlines(&c->in, &row, 1) != 1 || !resizer->push()) return false;
  }
  // The end of the file is not read: the image is complete, and what follows
  // (a truncated trailer) changes nothing.
  return true;
}

bool writeImage(Codec* c, const RowResizer* image) {
  if (setjmp(c->outErr.jump)) return false;
  libjpeg().jpeg_CreateCompress(&c->out, JPEG_LIB_VERSION, sizeof(c->out));
  libjpeg().jpeg_mem_dest(&c->out, &c->encoded, &c->encodedSize);
  c->out.image_width = static_cast<JDIMENSION>(image->width());
  c->out.image_height = static_cast<JDIMENSION>(image->height());
  c->out.input_components = image->channels();
  c->out.in_color_space = image->channels() == 1 ? JCS_GRAYSCALE : JCS_RGB;
  libjpeg().jpeg_set_defaults(&c->out);
  libjpeg().jpeg_set_quality(&c->out, kQuality, TRUE);
  libjpeg().jpeg_start_compress(&c->out, TRUE);
  for (jpeg_saved_marker_ptr m = c->in.marker_list; m; m = m->next)
    if (m->marker == kExifMarker && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0)
      libjpeg().jpeg_write_marker(&c->out, kExifMarker, m->data, m->data_length);
  JOCTET* icc = nullptr;
  unsigned iccSize = 0;
  if (libjpeg().jpeg_read_icc_profile(&c->in, &icc, &iccSize)) {
    libjpeg().jpeg_write_icc_profile(&c->out, icc, iccSize);
    std::free(icc);
  }
  size_t stride = static_cast<size_t>(image->width()) * image->channels();
  while (c->out.next_scanline < c->out.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image->pixels().data() + c->out.next_scanline * stride);
    libjpeg().jpeg_write_scanlines(&c->out, &row, 1);
  }
  libjpeg().jpeg_finish_compress(&c->out);
  return true;
}

}  // namespace

Result<std::string> scaleJpeg(std::string_view source, int limit) {
  if (Status ready = codecReady("jpeg", loadLibJpeg().status(), loadLibStb().status()); !ready.ok()) return ready;
  Codec c;
  if (!readHeader(&c, reinterpret_cast<const unsigned char*>(source.data()), source.size()))
    return cannotScale("jpeg: bad header");
  if (c.in.image_width > INT32_MAX || c.in.image_height > INT32_MAX) return cannotScale("image too large");
  int width = static_cast<int>(c.in.image_width), height = static_cast<int>(c.in.image_height);
  Result<ImageSize> target = targetSize(width, height, limit);
  if (!target.ok()) return target.status();
  if (target->width == width && target->height == height) return std::string(source);
  if (c.in.jpeg_color_space == JCS_CMYK || c.in.jpeg_color_space == JCS_YCCK)
    return cannotScale("jpeg: CMYK is not scaled");

  if (!startDecoding(&c, target->width, target->height)) return cannotScale("jpeg: corrupt");
  RowResizer resizer(static_cast<int>(c.in.output_width), static_cast<int>(c.in.output_height), target->width,
                     target->height, c.in.output_components, -1);
  // A damaged file decodes with warnings and grey patches: the source is better.
  if (!readRows(&c, &resizer) || c.inErr.mgr.num_warnings > 0) return cannotScale("jpeg: corrupt");
  if (!writeImage(&c, &resizer)) return cannotScale("jpeg: cannot encode");
  return std::string(reinterpret_cast<const char*>(c.encoded), c.encodedSize);
}

}  // namespace qel
