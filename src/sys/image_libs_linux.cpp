/*
 * Opens each image library on its first use and caches the outcome: every loader keeps its result
 * in a function-local static, which C++ initializes once even when callers arrive together, so
 * later calls return that same success or failure.
 */
#include "sys/image_libs_linux.h"

#include <string>

#include "sys/shared_library.h"

namespace qel {

#define QEL_IMAGE_LIB_BIND(name) bindSymbol(handle, #name, lib.name, missing);
// Passes each name from a library's call list to QEL_IMAGE_LIB_BIND, which binds the symbol of
// that name into the table member of the same name.
#define QEL_IMAGE_LIB_LOADER(Lib, soname, CALLS) \
  openSharedLibrary<Lib>(soname, [](void* handle, Lib& lib, std::string& missing) { CALLS(QEL_IMAGE_LIB_BIND) })

const Result<const LibPng*>& loadLibPng() {
  static const Result<const LibPng*> loaded = QEL_IMAGE_LIB_LOADER(LibPng, "libpng16.so.16", QEL_LIBPNG_CALLS);
  return loaded;
}

const Result<const LibJpeg*>& loadLibJpeg() {
  static const Result<const LibJpeg*> loaded = QEL_IMAGE_LIB_LOADER(LibJpeg, "libjpeg.so.62", QEL_LIBJPEG_CALLS);
  return loaded;
}

const Result<const LibWebp*>& loadLibWebp() {
  static const Result<const LibWebp*> loaded = QEL_IMAGE_LIB_LOADER(LibWebp, "libwebp.so.7", QEL_LIBWEBP_CALLS);
  return loaded;
}

const Result<const Giflib*>& loadGiflib() {
  static const Result<const Giflib*> loaded = QEL_IMAGE_LIB_LOADER(Giflib, "libgif.so.7", QEL_GIFLIB_CALLS);
  return loaded;
}

const Result<const LibStb*>& loadLibStb() {
  static const Result<const LibStb*> loaded = QEL_IMAGE_LIB_LOADER(LibStb, "libstb.so.0", QEL_LIBSTB_CALLS);
  return loaded;
}

}  // namespace qel
