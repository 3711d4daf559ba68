// The URL parser and the address rules built on it: base URL normalisation,
// the match keys and endpoint split of the imports, the endpoint joins of the
// adapters, the proxy URL reader and the search URL check.
//
// Whatever the input: a parsed URL has a lower-case scheme, and its host
// parses again, alone, as the same host; a normalised base URL normalises to
// itself (with the exceptions told below); an endpoint split with a host
// gives a host that is a valid base URL (one exception below) and that
// splits, with its path put back, the same way; a proxy URL that reads has
// an address and a port.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/unicode.hpp"
#include "core/repo/provider/cc_switch_import.hpp"
#include "core/repo/provider/import_helpers.hpp"
#include "core/repo/provider/provider_rules.hpp"
#include "core/types/provider_type.hpp"
#include "core/types/settings/selection_toolbar_validation.hpp"
#include "core/url_parse.hpp"
#include "fuzz/fuzz_check.hpp"
#include "providers/bedrock/client_pieces.hpp"
#include "providers/http_client.hpp"

namespace tarsk::fuzz::url_target {
namespace {

using namespace tarsk;

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

void check_parse(std::string_view text) {
  const auto url = core::parse_absolute_url(text);
  if (!url) return;
  FUZZ_CHECK(!url->scheme.empty());
  for (char c : url->scheme) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  if (!is_special(url->scheme) || !url->host) return;
  FUZZ_CHECK(!url->host->empty());
  std::string again = url->scheme + "://" + *url->host;
  if (url->port) again += ":" + std::to_string(*url->port);
  const auto reparsed = core::parse_absolute_url(again);
  FUZZ_CHECK(reparsed.has_value());
  FUZZ_CHECK(reparsed->host == url->host);
  FUZZ_CHECK(reparsed->port == url->port);
  FUZZ_CHECK(!reparsed->has_query && !reparsed->has_fragment);
}

void check_normalize(std::string_view text) {
  const auto normalized = core::normalize_base_url(text);
  if (!normalized) {
    FUZZ_CHECK(!normalized.error().display().empty());
    return;
  }
  // The text is trimmed first, and the marker "!" is taken off before the
  // final slashes; the slashes taken off last can uncover what those steps
  // would have removed. A "!" of the address itself that stood before
  // slashes ("http://h/v1/!/", "http:!///") ends the normalised text and the
  // next pass reads it as the marker (what is left may then be no URL);
  // white space or a run of "!" before the slashes ("http://h/v1 /!",
  // "http://h/v1!/!") is left in place and the next pass takes it off.
  // Every other normalised text normalises to itself.
  const bool marked = base::unicode::trim_white_space(text).ends_with('!');
  std::string_view before_marker = *normalized;
  if (before_marker.ends_with('!')) {
    if (!marked) return;
    before_marker.remove_suffix(1);
  }
  if (before_marker.ends_with('!') ||
      base::unicode::trim_white_space(before_marker).size() != before_marker.size()) {
    return;
  }
  const auto again = core::normalize_base_url(*normalized);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *normalized);
}

void check_endpoint(std::string_view text) {
  const core::CcSwitchEndpoint split = core::split_cc_switch_endpoint(text);
  if (split.api_host.empty()) {
    FUZZ_CHECK(!split.api_path);
    return;
  }
  // Unless it ends in "!": a host that is nothing but "!" ("http://!") is a
  // valid URL, but a base URL reads its final "!" as the "as entered"
  // marker, and what is left has no host. It is kept as the other program
  // wrote it, and a request to it fails as any bad address does.
  FUZZ_CHECK(core::normalize_base_url(split.api_host).has_value() || split.api_host.ends_with('!'));
  const std::string joined = split.api_host + split.api_path.value_or("");
  FUZZ_CHECK(core::split_cc_switch_endpoint(joined) == split);
}

void check_joins(std::string_view text) {
  (void)core::base_url_match_key(text);
  (void)core::api_path_match_key(text);
  (void)core::api_path_match_key(std::nullopt);
  for (core::ProviderType type : core::ProviderType::all()) {
    const std::string base = providers::provider_base_url(text, type);
    (void)providers::join_endpoint_url(base, std::nullopt, "/chat/completions");
  }
  // The second half of the input as an endpoint override.
  const std::string_view override_path = text.substr(text.size() / 2);
  (void)providers::join_endpoint_url(text.substr(0, text.size() / 2), std::string(override_path),
                                     "/chat/completions");
  (void)providers::models_endpoint_url(text);
}

void check_proxy(std::string_view text) {
  const auto proxy = providers::proxy_settings_from_url(text);
  if (!proxy) {
    FUZZ_CHECK(!proxy.error().display().empty());
    return;
  }
  FUZZ_CHECK(!proxy->address.empty());
  FUZZ_CHECK(proxy->port != 0);
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(url)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_parse(text);
  check_normalize(text);
  check_endpoint(text);
  check_joins(text);
  check_proxy(text);
  (void)core::is_valid_search_url_template(text);
  return 0;
}

}  // namespace tarsk::fuzz::url_target
