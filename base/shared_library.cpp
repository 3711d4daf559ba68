/*
 * Loads a library by name and wraps its handle, or returns the loader's reason as an owned string
 * when loading fails.
 */
#include "base/shared_library.hpp"

namespace tarsk::base {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const std::string& name) {
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(why != nullptr ? std::string(why) : name + " could not be loaded");
  }
  return SharedLibrary(handle, name);
}

}  // namespace tarsk::base
