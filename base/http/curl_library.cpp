#include "base/http/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>

namespace tarsk::base::http::curl {
namespace {

struct Loaded {
  Library functions;
  bool ok = false;
  std::string error;
};

const Loaded& loaded() {
  static const Loaded* once = [] {
    auto* result = new Loaded();  // kept for the life of the process, like the library
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      result->error = why != nullptr ? why : "libcurl.so.4 could not be loaded";
      return result;
    }
#define TARSK_CURL_LOOK_UP(name)                                                  \
  result->functions.name =                                                        \
      reinterpret_cast<decltype(&::curl_##name)>(::dlsym(handle, "curl_" #name)); \
  if (result->functions.name == nullptr) {                                        \
    result->error = "libcurl.so.4 has no curl_" #name;                            \
    return result;                                                                \
  }
    TARSK_CURL_FUNCTIONS(TARSK_CURL_LOOK_UP)
#undef TARSK_CURL_LOOK_UP
    if (result->functions.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      result->error = "curl_global_init failed";
      return result;
    }
    result->ok = true;
    return result;
  }();
  return *once;
}

}  // namespace

const Library* library() {
  const Loaded& l = loaded();
  return l.ok ? &l.functions : nullptr;
}

std::string load_error() { return loaded().error; }

const char* easy_strerror(CURLcode code) {
  const Library* l = library();
  return l != nullptr ? l->easy_strerror(code) : "libcurl could not be loaded";
}

const char* multi_strerror(CURLMcode code) {
  const Library* l = library();
  return l != nullptr ? l->multi_strerror(code) : "libcurl could not be loaded";
}

const char* url_strerror(CURLUcode code) {
  const Library* l = library();
  return l != nullptr ? l->url_strerror(code) : "libcurl could not be loaded";
}

}  // namespace tarsk::base::http::curl
