// A C library opened on first use rather than when the program starts: a run
// that never needs it neither maps it nor resolves its relocations. The
// library stays open for the process, since its functions may be in use on
// any thread until _exit.
#pragma once

#include <dlfcn.h>

#include <string>

#include "sys/status.h"

namespace qel {

// Looks `name` up in `handle`; the first name not found is kept in `missing`.
template <typename F>
void bindSymbol(void* handle, const char* name, F& fn, std::string& missing) {
  fn = reinterpret_cast<F>(dlsym(handle, name));
  if (!fn && missing.empty()) missing = name;
}

// Opens `soname` (the ABI the headers describe) and fills a `Lib` of function
// pointers, kept for the process, with `bindAll(handle, lib, missing)`, which
// calls bindSymbol for each.
template <typename Lib, typename BindAll>
Result<const Lib*> openSharedLibrary(const char* soname, BindAll bindAll) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return Status(Code::kInternal, std::string("cannot load ") + soname + ": " + (why ? why : "unknown error"));
  }
  Lib lib{};
  std::string missing;
  bindAll(handle, lib, missing);
  if (!missing.empty()) return Status(Code::kInternal, std::string(soname) + " lacks " + missing);
  return static_cast<const Lib*>(new Lib(lib));
}

}  // namespace qel
