/*
 * Turns a native operation into what goes upstream: a family, a path, a URL and a body. The family
 * decides most of the rest: Gemini gets its key in the query and its body untouched, while the
 * other families can have the model replaced in the body and get no key in the URL. The functions
 * share no state, so they can be called in any order, but the URL builder takes the path as an
 * argument, and the body builder reports bad input as a ready 400 answer instead of a string.
 */
#include "gateway/native/native_upstream.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/repo/cli_config/gateway_entries.hpp"
#include "gateway/chat/gateway_api_error.hpp"
#include "gateway/routes.hpp"

namespace tarsk::gateway {
namespace {

// Whether a query parameter carries one of the gateway's own credentials:
// one named "key" (where a Gemini client sends its key) or "api_key" (the
// realtime route's), in any case and however percent-encoded, or one whose
// value is a gateway key.
bool carries_gateway_credential(std::string_view item) {
  // A bare item such as "key" has no "=", so the whole item is the name and is still caught. The
  // name is decoded before it is lowercased, so "%4Bey" becomes "Key" and then "key".
  const auto equals = item.find('=');
  const std::string name = base::unicode::ascii_lowercase(percent_decode(item.substr(0, equals)));
  if (name == "key" || name == "api_key") return true;
  // Without the npos test, npos + 1 would wrap to 0 and the whole item would be checked as if it
  // were a value.
  return equals != std::string_view::npos &&
         core::cli_config::is_gateway_key(percent_decode(item.substr(equals + 1)));
}

// The client's query without the gateway's own credentials: only the
// provider's key goes upstream, on every route.
std::string without_gateway_credentials(const std::string_view whole) {
  std::string_view query = whole;
  std::string kept;
  bool dropped = false;
  // Tracks whether an item was kept, which an empty `kept` cannot tell: in "&a=1" the first item
  // is empty but kept, and its "&" must survive.
  bool first = true;
  while (true) {
    const auto amp = query.find('&');
    const auto item = query.substr(0, amp);
    if (carries_gateway_credential(item)) {
      dropped = true;
    } else {
      // The separator goes before an item, so a dropped one leaves no stray "&": "a=1&key=x&b=2"
      // becomes "a=1&b=2".
      if (!first) kept += '&';
      kept += item;
      first = false;
    }
    // Tested after the item is handled, so the last one, which has no "&" behind it, is filtered
    // too.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return dropped ? kept : std::string(whole);
}

}  // namespace

NativeFamily native_family(NativeOperation operation) {
  switch (operation) {
    case NativeOperation::Responses:
      return NativeFamily::OpenAiCompatible;
    case NativeOperation::AnthropicMessages:
    case NativeOperation::AnthropicCountTokens:
      return NativeFamily::Anthropic;
    // Every operation not named above counts as Gemini, so a new enumerator lands here and has the
    // key put in its URL unless it gets its own case.
    default:
      return NativeFamily::Gemini;
  }
}

std::string_view native_family_name(NativeFamily family) {
  switch (family) {
    case NativeFamily::OpenAiCompatible:
      return "OpenAI-compatible";
    case NativeFamily::Anthropic:
      return "Anthropic";
    case NativeFamily::Gemini:
      return "Gemini";
  }
  return "";
}

// The match is exact and case-sensitive; an unknown provider type is accepted by no family.
bool native_family_accepts(NativeFamily family, std::string_view provider_type) {
  switch (family) {
    case NativeFamily::OpenAiCompatible:
      return provider_type == "openai" || provider_type == "openai_responses" ||
             provider_type == "custom";
    case NativeFamily::Anthropic:
      return provider_type == "anthropic";
    case NativeFamily::Gemini:
      return provider_type == "gemini";
  }
  return false;
}

std::string native_upstream_path(NativeOperation operation, std::string_view model) {
  switch (operation) {
    case NativeOperation::Responses:
      return "/v1/responses";
    case NativeOperation::AnthropicMessages:
      return "/v1/messages";
    case NativeOperation::AnthropicCountTokens:
      return "/v1/messages/count_tokens";
    case NativeOperation::GeminiListModels:
      return "/v1beta/models";
    case NativeOperation::GeminiGenerateContent:
      return fmt::format("/v1beta/models/{}:generateContent", model);
    case NativeOperation::GeminiStreamGenerateContent:
      return fmt::format("/v1beta/models/{}:streamGenerateContent", model);
    case NativeOperation::GeminiCountTokens:
      return fmt::format("/v1beta/models/{}:countTokens", model);
  }
  return {};
}

std::string build_native_upstream_url(std::string_view api_host, std::string_view upstream_path,
                                      std::optional<std::string_view> client_query,
                                      NativeOperation operation, std::string_view key) {
  // Trailing slashes must go first: a base path of "/v1/" would leave "messages" from
  // "/v1/messages", which fails the "/" test below.
  std::string_view base = api_host;
  while (base.ends_with('/')) base.remove_suffix(1);
  const auto scheme_end = base.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto slash = base.find('/', authority);
  std::string url;
  if (slash == std::string_view::npos) {
    url = fmt::format("{}{}", base, upstream_path);
  } else {
    const auto origin = base.substr(0, slash);
    const auto base_path = base.substr(slash);
    // The "/" after the shared part keeps the match on whole segments: "/v1" covers "/v1/messages"
    // but not "/v1beta/models", which is appended to the full base instead.
    const bool covered =
        upstream_path == base_path || (upstream_path.starts_with(base_path) &&
                                       upstream_path.substr(base_path.size()).starts_with('/'));
    url = fmt::format("{}{}", covered ? origin : base, upstream_path);
  }
  const bool gemini = native_family(operation) == NativeFamily::Gemini;
  if (client_query && !client_query->empty()) {
    const std::string query = without_gateway_credentials(*client_query);
    // Tested again after filtering: a query of just "key=x" ends up empty and must not leave a
    // lone "?".
    if (!query.empty()) {
      url += '?';
      url += query;
    }
  }
  if (gemini) {
    // With "alt=sse" kept the URL ends in "?alt=sse&key=…", and with no query left in "?key=…".
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += "key=";
    url += key;
  }
  return url;
}

std::variant<std::string, GatewayResponse> build_native_upstream_body(
    std::string_view body, const std::optional<base::json::Json>& parsed, NativeOperation operation,
    const std::optional<std::string>& upstream_model_id) {
  // Returns before `parsed` is looked at, so a body that is not JSON passes through here without a
  // 400.
  if (native_family(operation) == NativeFamily::Gemini || !upstream_model_id) {
    return std::string(body);
  }
  if (!parsed || !parsed->is_object()) {
    return gateway_api_error(400, "Native gateway request body must be a JSON object");
  }
  // A copy, since `parsed` is const and stays as the client sent it; "model" is added when the
  // client left it out.
  base::json::Json rewritten = *parsed;
  rewritten["model"] = *upstream_model_id;
  auto text = base::json::compact_strict(rewritten);
  if (!text) return gateway_api_error(400, fmt::format("Invalid JSON body: {}", text.error()));
  return std::move(*text);
}

}  // namespace tarsk::gateway
