#pragma once

// A shared library that the program does not link but loads the first time
// one of its functions is called (platform/systemd_library.cpp,
// platform/fontconfig_library.cpp): a start that never calls it does not
// map it, nor what it needs, nor bind their symbols. Each function the
// program calls is defined with the declaration of the library's header and
// forwards to the library's own (TARSK_FORWARD_LOADED), answering
// `fallback` where the library or the function is missing.

#include <dlfcn.h>

namespace tarsk::platform {

class LoadedLibrary {
 public:
  explicit LoadedLibrary(const char* soname) : handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}

  // The library's `name` (a function or an object); null where the library
  // or the name is missing.
  template <typename Pointer>
  Pointer find(const char* name) const {
    return handle_ == nullptr ? nullptr : reinterpret_cast<Pointer>(::dlsym(handle_, name));
  }

 private:
  void* handle_;
};

}  // namespace tarsk::platform

// Defines `result name params` to call the function of that name that
// `library()` (a function returning the LoadedLibrary) finds, looked up once,
// with `args`; `fallback` without it.
#define TARSK_FORWARD_LOADED(library, result, name, fallback, params, args) \
  result name params {                                                      \
    static const auto real = library().find<result(*) params>(#name);       \
    return real != nullptr ? real args : fallback;                          \
  }

// The same for a variadic function, whose arguments after `last` go to its
// va_list form `vname` (whose parameters are `vparams`).
#define TARSK_FORWARD_LOADED_VARIADIC(library, result, name, vname, fallback, params, vparams, \
                                      last, args)                                              \
  result name params {                                                                         \
    static const auto real = library().find<result(*) vparams>(#vname);                        \
    if (real == nullptr) return fallback;                                                      \
    va_list ap;                                                                                \
    va_start(ap, last);                                                                        \
    result r = real args;                                                                      \
    va_end(ap);                                                                                \
    return r;                                                                                  \
  }
