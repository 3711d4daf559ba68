/*
 * Decides where an image request goes and attaches the API key to it as a header or as a query
 * pair. The URL has to be set on the request before the key is applied, because the query mode
 * edits that URL in place.
 */
#include "providers/image_adapters/http.hpp"

#include <optional>

#include "providers/http_client.hpp"
#include "providers/image_adapters/registry.hpp"

namespace tarsk::providers {

namespace {

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a
// space becomes "+", every other byte "%XX".
std::string form_url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Going through unsigned char keeps bytes above 0x7F from turning negative where char is
    // signed, which would index kHex out of range. Byte 0xE9 gives 14 and 9, written "%E9".
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' || byte == '_') {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

void append_query_pair(std::string& url, std::string_view name, std::string_view value) {
  const std::size_t hash = url.find('#');
  std::string fragment;
  if (hash != std::string::npos) {
    fragment = url.substr(hash);
    url.erase(hash);
  }
  const std::size_t question = url.find('?');
  if (question == std::string::npos) {
    url += '?';
  } else if (question + 1 < url.size()) {
    // A URL that already ends in "?" needs no separator.
    url += '&';
  }
  url += form_url_encode(name);
  url += '=';
  url += form_url_encode(value);
  url += fragment;
}

}  // namespace

std::string resolve_image_endpoint_url(const ProviderRequestContext& ctx,
                                       std::string_view endpoint) {
  if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) {
    return std::string(endpoint);
  }
  return join_endpoint_url(ctx.base_url.value_or(std::string()), std::string(endpoint), "");
}

void apply_image_auth(base::http::HttpRequest& request, std::string_view adapter_id,
                      const ProviderRequestContext& ctx, const ImageAdapterConfig& config) {
  // Headers are appended, not replaced, so calling this twice on one request would send the key
  // twice.
  switch (config.auth_mode) {
    case ImageAuthMode::Bearer:
      if (adapter_id == kGeminiImagesAdapterId) {
        request.headers.push_back({"x-goog-api-key", ctx.api_key});
      } else {
        request.headers.push_back({"Authorization", "Bearer " + ctx.api_key});
      }
      return;
    case ImageAuthMode::ApiKeyHeader:
      request.headers.push_back({config.auth_header.value_or("x-api-key"), ctx.api_key});
      return;
    case ImageAuthMode::Query:
      append_query_pair(request.url, "key", ctx.api_key);
      return;
    case ImageAuthMode::None:
      return;
  }
}

}  // namespace tarsk::providers
