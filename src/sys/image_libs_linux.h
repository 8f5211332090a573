// The image codecs' libraries, each opened on the first image that needs it
// rather than when the program starts: a run that only prints its version
// maps none of them, and a machine without one still scales every other
// format (that one's images fail, naming the library). Each table holds
// the functions we call, under their own names. Only the Linux codecs include
// this header.
#pragma once

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared before it

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include "sys/status.h"

#define QEL_LIBPNG_CALLS(X)                                                                                    \
  X(png_create_info_struct) X(png_create_read_struct) X(png_create_write_struct) X(png_destroy_read_struct)   \
  X(png_destroy_write_struct) X(png_error) X(png_get_channels) X(png_get_iCCP) X(png_get_image_height)        \
  X(png_get_image_width) X(png_get_io_ptr) X(png_longjmp) X(png_read_end) X(png_read_image) X(png_read_info) \
  X(png_read_row) X(png_read_update_info) X(png_set_IHDR) X(png_set_compression_level) X(png_set_expand)      \
  X(png_set_iCCP) X(png_set_interlace_handling) X(png_set_longjmp_fn) X(png_set_read_fn) X(png_set_scale_16) \
  X(png_set_write_fn) X(png_write_end) X(png_write_info) X(png_write_row)
#define QEL_LIBJPEG_CALLS(X)                                                                                 \
  X(jpeg_CreateCompress) X(jpeg_CreateDecompress) X(jpeg_destroy_compress) X(jpeg_destroy_decompress)       \
  X(jpeg_finish_compress) X(jpeg_mem_dest) X(jpeg_mem_src) X(jpeg_read_header) X(jpeg_read_icc_profile)     \
  X(jpeg_read_scanlines) X(jpeg_save_markers) X(jpeg_set_defaults) X(jpeg_set_quality) X(jpeg_start_compress) \
  X(jpeg_start_decompress) X(jpeg_std_error) X(jpeg_write_icc_profile) X(jpeg_write_marker)                  \
  X(jpeg_write_scanlines)
#define QEL_LIBWEBP_CALLS(X)                                                                             \
  X(WebPDecode) X(WebPEncodeLosslessRGB) X(WebPEncodeLosslessRGBA) X(WebPEncodeRGB) X(WebPEncodeRGBA)   \
  X(WebPFree) X(WebPFreeDecBuffer) X(WebPGetFeaturesInternal) X(WebPInitDecoderConfigInternal)
#define QEL_GIFLIB_CALLS(X)                                                                                      \
  X(DGifCloseFile) X(DGifGetCode) X(DGifGetCodeNext) X(DGifGetExtension) X(DGifGetExtensionNext)                \
  X(DGifGetImageDesc) X(DGifGetRecordType) X(DGifOpen) X(DGifSavedExtensionToGCB) X(DGifSlurp) X(EGifCloseFile) \
  X(EGifGCBToSavedExtension) X(EGifOpen) X(EGifSpew) X(GifAddExtensionBlock) X(GifFreeSavedImages)              \
  X(GifMakeMapObject) X(GifMakeSavedImage) X(GifQuantizeBuffer)
#define QEL_LIBSTB_CALLS(X) \
  X(stbi_image_free) X(stbi_info_from_memory) X(stbi_load_from_memory) X(stbi_write_bmp_to_func) X(stbir_resize_region)

#define QEL_IMAGE_LIB_MEMBER(name) decltype(&::name) name = nullptr;

namespace qel {

struct LibPng { QEL_LIBPNG_CALLS(QEL_IMAGE_LIB_MEMBER) };
struct LibJpeg { QEL_LIBJPEG_CALLS(QEL_IMAGE_LIB_MEMBER) };
struct LibWebp { QEL_LIBWEBP_CALLS(QEL_IMAGE_LIB_MEMBER) };
struct Giflib { QEL_GIFLIB_CALLS(QEL_IMAGE_LIB_MEMBER) };
struct LibStb { QEL_LIBSTB_CALLS(QEL_IMAGE_LIB_MEMBER) };  // BMP and the resampler

// Each library loaded, or why it could not be (kInternal); the first
// call's answer holds for the whole process. Thread-safe.
const Result<const LibPng*>& loadLibPng();
const Result<const LibJpeg*>& loadLibJpeg();
const Result<const LibWebp*>& loadLibWebp();
const Result<const Giflib*>& loadGiflib();
const Result<const LibStb*>& loadLibStb();

// The loaded library, for code that has had loadLib...() succeed first.
inline const LibPng& libpng() { return **loadLibPng(); }
inline const LibJpeg& libjpeg() { return **loadLibJpeg(); }
inline const LibWebp& libwebp() { return **loadLibWebp(); }
inline const Giflib& giflib() { return **loadGiflib(); }
inline const LibStb& libstb() { return **loadLibStb(); }

}  // namespace qel
