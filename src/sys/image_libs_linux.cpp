#include "sys/image_libs_linux.h"

#include <dlfcn.h>

#include <string>

namespace qel {
namespace {

template <typename F>
void bind(void* handle, const char* name, F& fn, std::string& missing) {
  fn = reinterpret_cast<F>(dlsym(handle, name));
  if (!fn && missing.empty()) missing = name;
}

// Opens `soname` (the ABI the headers describe) and fills `lib` with `bindAll`.
template <typename Lib, typename BindAll>
Result<const Lib*> load(const char* soname, BindAll bindAll) {
  // Kept open for the process: decoders may run on several threads until _exit.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return Status(Code::kInternal, std::string("cannot load ") + soname + ": " + (why ? why : "unknown error"));
  }
  Lib lib;
  std::string missing;
  bindAll(handle, lib, missing);
  if (!missing.empty()) return Status(Code::kInternal, std::string(soname) + " lacks " + missing);
  return static_cast<const Lib*>(new Lib(lib));
}

#define QEL_IMAGE_LIB_BIND(name) bind(handle, #name, lib.name, missing);
#define QEL_IMAGE_LIB_LOADER(Lib, soname, CALLS)                                          \
  [] {                                                                                    \
    return load<Lib>(soname, [](void* handle, Lib& lib, std::string& missing) {           \
      CALLS(QEL_IMAGE_LIB_BIND)                                                           \
    });                                                                                   \
  }()

}  // namespace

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
