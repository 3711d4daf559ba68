/*
 * Runs one web search against the service named in the request and reports hits, elapsed time and
 * failure in a common shape. The provider type selects a row of a constant table, and that row
 * drives the request's form, the reading of the answer and the name used in messages. Transport
 * failures, statuses outside 2xx and unreadable answers become provider errors, which the entry
 * point turns into a response with an error text. Only an unknown provider type makes the call
 * itself fail.
 */
#include "core/search/web_search.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/http/engine.hpp"
#include "base/http/status.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/redact.hpp"

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;
namespace http = base::http;

// A new service needs an enumerator, a row in `kServices`, and a case in both `build_request` and
// `read_answer`.
enum class Service { Tavily, Exa, Bocha, Zhipu };

struct ServiceInfo {
  Service service;
  std::string_view type;
  std::string_view label;  // as the messages name the service
  std::string_view default_url;
};

// The second column is compared exactly with the request's provider type, so `Tavily` with a
// capital is not found. The types must stay distinct, as the lookup would take the last match.
constexpr ServiceInfo kServices[] = {
    {Service::Tavily, "tavily", "Tavily", kTavilySearchUrl},
    {Service::Exa, "exa", "Exa", kExaSearchUrl},
    {Service::Bocha, "bocha", "Bocha", kBochaSearchUrl},
    {Service::Zhipu, "zhipu", "Zhipu", kZhipuSearchUrl},
};

http::HttpRequest build_request(const ServiceInfo& info, const WebSearchRequest& in) {
  // At least one result is asked for, even when the limit is zero or negative.
  const std::int32_t asked = std::max(in.result_limit, 1);
  http::HttpRequest request;
  request.method = "POST";
  request.url = in.endpoint ? *in.endpoint : std::string(info.default_url);
  request.headers.push_back({"Content-Type", "application/json"});
  Json body = Json::object();
  switch (info.service) {
    case Service::Tavily:
      body["api_key"] = in.api_key;
      body["query"] = in.query;
      body["max_results"] = asked;
      break;
    case Service::Exa:
      request.headers.push_back({"x-api-key", in.api_key});
      body["query"] = in.query;
      // Exa's count is also capped: a limit of 250 asks for 100, a limit of 0 for 1.
      body["numResults"] = std::min(asked, 100);
      body["type"] = "auto";
      // The inner braces make a key and value pair, giving the object `{"highlights": true}`.
      // Highlights are what the Exa conversion prefers as content.
      body["contents"] = Json{{"highlights", true}};
      break;
    case Service::Bocha:
      request.headers.push_back({"Authorization", "Bearer " + in.api_key});
      body["query"] = in.query;
      body["count"] = asked;
      body["summary"] = true;
      body["page"] = 1;
      break;
    case Service::Zhipu:
      request.headers.push_back({"Authorization", "Bearer " + in.api_key});
      // The limit is not sent to this service; `read_answer` cuts the list afterwards.
      body["search_query"] = in.query;
      body["search_engine"] = "search_std";
      break;
  }
  request.body = base::json::compact(body);
  request.proxy = http::ProxySettings::system();
  const std::int32_t limit = in.timeout_ms > 0 ? in.timeout_ms : kDefaultSearchTimeoutMs;
  request.total_timeout = std::chrono::milliseconds(limit);
  // Connecting may not take longer than the whole request: with a limit of 500 ms, a longer preset
  // connect timeout drops to 500 ms.
  request.connect_timeout = std::min(request.connect_timeout, std::chrono::milliseconds(limit));
  // A guarded request neither reuses a kept connection nor leaves its own
  // behind: every search opens a connection of its own.
  request.connect_guard = [](const http::IpAddress&) -> std::optional<std::string> {
    return std::nullopt;
  };
  return request;
}

// The converted results of a 2xx answer, or the failure message.
Result<std::vector<SearchResult>> read_answer(const ServiceInfo& info, const std::string& body,
                                              std::int32_t n) {
  // Negative limits become 0 before the cast, since -1 as an unsigned size would be huge and keep
  // everything.
  const std::size_t keep = static_cast<std::size_t>(std::max(n, 0));
  const auto parse_error = [&](const base::json::ReadError& error) {
    return std::unexpected(
        CoreError::provider(fmt::format("{} response parse error: {}", info.label, error.message)));
  };
  switch (info.service) {
    case Service::Tavily: {
      auto answer = read_tavily_response(body);
      if (!answer) return parse_error(answer.error());
      return tavily_to_search_results(std::move(answer->results), keep);
    }
    case Service::Exa: {
      auto answer = read_exa_response(body);
      if (!answer) return parse_error(answer.error());
      // Exa keeps at least one hit, matching the minimum it was asked for. With a limit of 0 the
      // other services give an empty list.
      return exa_to_search_results(std::move(answer->results), std::max<std::size_t>(keep, 1));
    }
    case Service::Bocha: {
      auto answer = read_bocha_response(body);
      if (!answer) return parse_error(answer.error());
      // Bocha reports its own status inside a 2xx answer. An absent code also differs from 200 and
      // so counts as failure.
      if (answer->code != 200) {
        return std::unexpected(CoreError::provider(
            fmt::format("Bocha search failed: {}", answer->msg.value_or("Unknown error"))));
      }
      // A missing level anywhere in the envelope leaves the list empty, and the search still
      // succeeds with no hits.
      std::vector<BochaWebResult> items;
      if (answer->data && answer->data->web_pages && answer->data->web_pages->value)
        items = std::move(*answer->data->web_pages->value);
      return bocha_to_search_results(std::move(items), keep);
    }
    case Service::Zhipu: {
      auto answer = read_zhipu_response(body);
      if (!answer) return parse_error(answer.error());
      return zhipu_to_search_results(
          std::move(answer->search_result).value_or(std::vector<ZhipuResult>{}), keep);
    }
  }
  return std::vector<SearchResult>{};
}

Result<std::vector<SearchResult>> run_search(const ServiceInfo& info, const WebSearchRequest& in) {
  auto response = http::fetch(build_request(info, in));
  if (!response) {
    return std::unexpected(CoreError::provider(
        fmt::format("{} request failed: {}", info.label, response.error().message)));
  }
  // The status is checked before reading, so an error page is quoted in the message rather than
  // reported as a parse error.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        CoreError::provider(fmt::format("{} API error {}: {}", info.label,
                                        http::http_status_text(response->status), response->body)));
  }
  return read_answer(info, response->body, in.result_limit);
}

}  // namespace

// Keys come out in the order they are set, because `Json` is the ordered variant. `results` is
// present even when empty, while `error` appears only when set.
Json SearchResponse::to_json() const {
  Json out = Json::object();
  out["ok"] = ok;
  out["query"] = query;
  Json list = Json::array();
  for (const auto& r : results)
    list.push_back(Json{{"title", r.title}, {"content", r.content}, {"url", r.url}});
  out["results"] = std::move(list);
  out["latencyMs"] = latency_ms;
  if (error) out["error"] = *error;
  return out;
}

// Callers must look at two levels: an unsupported type gives an error result, but a failed search
// gives a value that carries `error` and no hits.
Result<SearchResponse> execute_web_search(const WebSearchRequest& request) {
  // The steady clock does not jump when the system time is set, so the difference cannot turn
  // negative.
  const auto started = std::chrono::steady_clock::now();
  const ServiceInfo* info = nullptr;
  for (const auto& candidate : kServices)
    if (candidate.type == request.provider_type) info = &candidate;
  if (!info) {
    return std::unexpected(
        CoreError::validation("Unsupported provider type: " + request.provider_type));
  }
  auto results = run_search(*info, request);
  SearchResponse out;
  out.query = request.query;
  // Measured for failed searches too, and covers sending, reading and converting.
  out.latency_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - started)
                                                  .count());
  if (results) {
    out.ok = true;
    out.results = std::move(*results);
  } else {
    // The service's answer may quote the key (Tavily takes it in the body).
    out.error = base::redact_secret(results.error().display(), request.api_key);
    // Logs the text already stored in `out.error`, so the log line gets the redacted form as well.
    base::log::warn("tarsk_core::search", "web search ({}) failed: {}", info->type, *out.error);
  }
  return out;
}

}  // namespace tarsk::core
