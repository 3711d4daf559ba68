/*
 * Turns a stored provider, one of its keys and the settings into the context that an adapter call
 * takes, and lists the texts that must stay out of that call's error messages. The shorter
 * overloads read the provider's header text and pass the result to the fuller ones. Both paths use
 * the same parser, so the header values that are sent and those that are hidden come from one
 * reading. No state is kept between calls.
 */
#include "providers/request_context.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "core/proxy.hpp"
#include "core/repo/provider/key_secrets.hpp"
#include "providers/http_client.hpp"

namespace tarsk::providers {

base::json::ReadResult<std::optional<CustomHeaders>> parse_custom_headers(
    const std::optional<std::string>& text) {
  // No text is a success without headers. It stays distinct from "{}", which gives a list that is
  // present but empty.
  if (!text) return std::nullopt;
  auto parsed = base::json::parse(*text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const base::json::Json& value = *parsed;
  if (!value.is_object()) return std::unexpected(base::json::invalid_type(value, "a map"));
  CustomHeaders headers;
  for (const auto& [name, header] : value.items()) {
    auto text_value = base::json::read_string(header);
    if (!text_value) return std::unexpected(std::move(text_value).error());
    // A linear search keeps the written order, which a map sorted by name would lose. Names are
    // compared exactly, so "X-A" and "x-a" remain two entries.
    auto same = std::find_if(headers.begin(), headers.end(),
                             [&](const auto& entry) { return entry.first == name; });
    if (same != headers.end()) {
      same->second = std::move(*text_value);
    } else {
      headers.emplace_back(name, std::move(*text_value));
    }
  }
  return std::optional<CustomHeaders>(std::move(headers));
}

ProviderRequestContext build_provider_request_context(const core::ProviderConfig& provider,
                                                      std::string api_key, std::string key_id,
                                                      const core::AppSettings& settings,
                                                      std::optional<CustomHeaders> custom_headers) {
  ProviderRequestContext ctx;
  // The two texts taken by value are moved in. The provider is only read, so a caller can build
  // further contexts from it with other keys.
  ctx.api_key = std::move(api_key);
  ctx.key_id = std::move(key_id);
  ctx.provider_id = provider.id;
  ctx.base_url = provider_base_url(provider.api_host, provider.provider_type);
  ctx.api_path = provider.api_path;
  ctx.aws_region = provider.aws_region;
  ctx.proxy_config =
      core::resolve_proxy_config(provider.proxy_config, core::settings_proxy(settings));
  ctx.custom_headers = std::move(custom_headers);
  return ctx;
}

ProviderRequestContext build_provider_request_context(const core::ProviderConfig& provider,
                                                      std::string api_key, std::string key_id,
                                                      const core::AppSettings& settings) {
  auto headers = parse_custom_headers(provider.custom_headers);
  // A failed parse becomes "no headers" here and its message is dropped, so a badly written header
  // text does not stop the call.
  return build_provider_request_context(provider, std::move(api_key), std::move(key_id), settings,
                                        headers ? std::move(*headers) : std::nullopt);
}

std::vector<std::string> call_secret_texts(core::ProviderType type, std::string_view api_key,
                                           const std::optional<CustomHeaders>& headers) {
  std::vector<std::string> texts = core::secret_texts_of_key(type, api_key);
  if (headers) {
    for (const auto& [name, value] : *headers) {
      // An empty text would be found in every message, so it is skipped. A header value equal to
      // the key, or to an earlier header's value, is already listed and is not added again.
      if (!value.empty() && std::find(texts.begin(), texts.end(), value) == texts.end())
        texts.push_back(value);
    }
  }
  // Order matters to a caller that blanks the texts one after another: with "abc" before "abcd",
  // the second secret would leave its "d" behind. The stable sort keeps texts of equal length in
  // the order they were added, the key's own first.
  std::stable_sort(texts.begin(), texts.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return texts;
}

std::vector<std::string> call_secret_texts(core::ProviderType type,
                                           const ProviderRequestContext& ctx) {
  return call_secret_texts(type, ctx.api_key, ctx.custom_headers);
}

std::vector<std::string> call_secret_texts(const core::ProviderConfig& provider,
                                           std::string_view api_key) {
  // Headers that do not read add no texts, which matches the context builder: it sends none of
  // them either.
  auto headers = parse_custom_headers(provider.custom_headers);
  return call_secret_texts(provider.provider_type, api_key,
                           headers ? *headers : std::optional<CustomHeaders>());
}

}  // namespace tarsk::providers
