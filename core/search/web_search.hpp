#pragma once

// One web search against one of the four services ("tavily", "exa",
// "bocha", "zhipu"): the request, the answer read and converted to
// `SearchResult`s, the time taken.
//
// A failure of the service (transport, status, unreadable answer, Bocha's
// own code) is not an error of the call: it comes back in the outcome with
// `ok` false and the display text of a Provider error, the API key replaced
// by "[REDACTED]" wherever the service echoed it. Only an unknown type is an
// error (Validation "Unsupported provider type: {type}"); no request is made.
//
// Each call opens its own connection (nothing is kept or reused), follows
// the environment's proxy variables and not the application's proxy
// setting, and is bounded by `timeout_ms` as a whole; a time limit of 0 or
// below runs with the default 5000 ms.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/search/search_records.hpp"

namespace tarsk::core {

inline constexpr std::int32_t kDefaultSearchTimeoutMs = 5000;

struct SearchResponse {
  bool ok = false;
  std::string query;
  std::vector<SearchResult> results;  // empty when !ok
  std::uint64_t latency_ms = 0;
  std::optional<std::string> error;  // set exactly when !ok

  // {"ok", "query", "results": [{"title", "content", "url"}], "latencyMs",
  //  "error"}, "error" left out on success.
  nlohmann::ordered_json to_json() const;
};

struct WebSearchRequest {
  std::string provider_type;
  std::string api_key;  // may be empty: then an empty key is sent
  std::string query;
  // The whole request URL in place of the service's default address.
  std::optional<std::string> endpoint;
  // Results wanted. Requests ask for at least 1 (Exa for at most 100); the
  // answer keeps the first max(n, 0), for Exa max(n, 1).
  std::int32_t result_limit = 10;
  std::int32_t timeout_ms = kDefaultSearchTimeoutMs;
};

// The default addresses of the services.
inline constexpr std::string_view kTavilySearchUrl = "https://api.tavily.com/search";
inline constexpr std::string_view kExaSearchUrl = "https://api.exa.ai/search";
inline constexpr std::string_view kBochaSearchUrl = "https://api.bochaai.com/v1/web-search";
inline constexpr std::string_view kZhipuSearchUrl =
    "https://open.bigmodel.cn/api/paas/v4/web_search";

Result<SearchResponse> execute_web_search(const WebSearchRequest& request);

}  // namespace tarsk::core
