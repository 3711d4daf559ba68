/*
 * Binds libcurl's functions at run time into one table of pointers. Every function here goes
 * through loaded(), whose static keeps the outcome for the whole process, a failure included. The
 * error-text functions then return a fixed text instead of calling through a null table.
 */
#include "base/http/curl_library.hpp"

#include <mutex>

#include "base/shared_library.hpp"

namespace tarsk::base::http::curl {
namespace {

const base::LoadedFunctions<Library>& loaded() {
  static const auto* once = base::load_functions<Library>(
      "libcurl.so.4", [](const base::SharedLibrary& so, Library& f, std::string& error) {
// Prefixes the name, so easy_init is looked up as "curl_easy_init"; the first one not found ends
// the loading.
#define TARSK_CURL_LOOK_UP(name) \
  if (!so.find("curl_" #name, f.name, error)) return false;
        TARSK_CURL_FUNCTIONS(TARSK_CURL_LOOK_UP)
#undef TARSK_CURL_LOOK_UP
        if (f.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
          error = "curl_global_init failed";
          return false;
        }
        return true;
      });
  return *once;
}

}  // namespace

const Library* library() { return loaded().get(); }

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
