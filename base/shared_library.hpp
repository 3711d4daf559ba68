#pragma once

// A shared library loaded on first use with dlopen (RTLD_NOW | RTLD_LOCAL),
// kept for the life of the process: the libraries only some commands use
// (libcurl, libarchive, ICU's regex, the PDF reader module) are loaded so
// rather than at every start.
//
//   auto library = base::SharedLibrary::open("libarchive.so.13");
//   if (!library) return library.error();           // dlerror's text
//   if (!library->find("archive_read_new", read_new, error)) return error;

#include <dlfcn.h>

#include <expected>
#include <string>
#include <utility>

namespace tarsk::base {

class SharedLibrary {
 public:
  // Loads `name` (a soname, or a path); the loader's reason when it cannot.
  static std::expected<SharedLibrary, std::string> open(const std::string& name);

  // Sets `out` to the function `symbol`; when the library has none, sets
  // `error` to "{name} has no {symbol}" and gives false.
  template <typename Function>
  bool find(const char* symbol, Function& out, std::string& error) const {
    out = reinterpret_cast<Function>(::dlsym(handle_, symbol));
    if (out == nullptr) error = name_ + " has no " + symbol;
    return out != nullptr;
  }

 private:
  SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* handle_;
  std::string name_;
};

// The functions a caller takes from one library, looked up once: `error` is
// empty once all were found.
template <typename Functions>
struct LoadedFunctions {
  Functions functions;
  std::string error;
  const Functions* get() const { return error.empty() ? &functions : nullptr; }
};

// Opens `name` and has `fill(library, functions, error)` look up (and set
// up) what it needs, giving false with `error` set when it cannot. The
// result is never freed, like the library: keep it in a function-local
// static.
template <typename Functions, typename Fill>
const LoadedFunctions<Functions>* load_functions(const std::string& name, Fill fill) {
  auto* loaded = new LoadedFunctions<Functions>();
  auto library = SharedLibrary::open(name);
  if (!library) {
    loaded->error = library.error();
  } else if (!fill(*library, loaded->functions, loaded->error) && loaded->error.empty()) {
    loaded->error = name + " could not be set up";
  }
  return loaded;
}

}  // namespace tarsk::base
