/*
 * Resolves a reference by setting the base and then the reference on one libcurl URL handle, which
 * reads a relative one against what it already holds.
 */
#include "base/http/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "base/http/curl_library.hpp"

namespace tarsk::base::http {

std::expected<std::string, std::string> resolve_url_reference(std::string_view base,
                                                              std::string_view reference) {
  const std::unique_ptr<CURLU, decltype(&curl::url_cleanup)> url(curl::url(), curl::url_cleanup);
  if (!url) return std::unexpected("out of memory");
  // Lets through schemes that libcurl itself cannot transfer.
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  CURLUcode code = curl::url_set(url.get(), CURLUPART_URL, std::string(base).c_str(), flags);
  if (code == CURLUE_OK) {
    code = curl::url_set(url.get(), CURLUPART_URL, std::string(reference).c_str(), flags);
  }
  char* text = nullptr;
  if (code == CURLUE_OK) code = curl::url_get(url.get(), CURLUPART_URL, &text, 0);
  if (code != CURLUE_OK) return std::unexpected(curl::url_strerror(code));
  // The text is libcurl's allocation, so it is copied before being freed.
  std::string resolved(text);
  curl::free(text);
  return resolved;
}

}  // namespace tarsk::base::http
