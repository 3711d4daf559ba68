/*
 * Supplies the agent registry from three places, all read by the same parser: the cache file, the
 * document built into the program, and the network. Loading prefers the cache and never touches
 * the network. Downloading returns a snapshot without saving it, so a caller that wants to keep it
 * passes it to the cache writer, and the next load finds it there. The functions hold no snapshot
 * between calls; they share just the cache path and one process-wide download limit.
 */
#include "acp-client/registry/registry_snapshot.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "acp-client/registry/builtin_registry.hpp"
#include "base/atomic_file.hpp"
#include "base/http/charset.hpp"
#include "base/http/engine.hpp"
#include "base/http/status.hpp"
#include "base/json/value.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "core/url_parse.hpp"

namespace tarsk::acp {
namespace {

// The public ACP registry (TARSK_ACP_REGISTRY_URL replaces it).
constexpr std::string_view kDefaultRegistryEndpoint =
    "https://cdn.agentclientprotocol.com/registry/v1/latest/registry.json";
constexpr std::string_view kRegistryUserAgent = "Tarsk ACP Registry";
constexpr std::size_t kRegistryMaxRedirects = 10;
constexpr std::uint32_t kRegistryCacheMode = 0644;

// A function-local static, initialised on first use, and atomic, so that it can be changed while a
// download reads it on another thread. The count is in milliseconds.
std::atomic<std::int64_t>& download_limit_ms() {
  static std::atomic<std::int64_t> limit{20'000};
  return limit;
}

// An empty file gives an empty string, not nullopt, and is left to the parser; bytes that are not
// UTF-8 are turned away here.
std::optional<std::string> read_cache_text() {
  std::ifstream in(registry_cache_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string out = std::move(text).str();
  if (!base::unicode::validate_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace

std::string registry_endpoint_url() {
  const char* configured = std::getenv("TARSK_ACP_REGISTRY_URL");
  if (configured != nullptr && *configured != '\0') return configured;
  return std::string(kDefaultRegistryEndpoint);
}

std::expected<RegistryFile, std::string> load_registry() {
  if (auto text = read_cache_text()) {
    // A parse error of the cache is dropped: the caller gets the built-in document or, if that
    // fails too, its error alone.
    if (auto cached = parse_registry_snapshot(*text, RegistrySource::Cache)) return cached;
  }
  return parse_registry_snapshot(builtin_registry_document(), RegistrySource::Builtin);
}

std::expected<RegistryFile, std::string> download_registry(const ProcessProxyEnv& proxy) {
  const std::string url = registry_endpoint_url();
  auto parsed = core::parse_url_or_reason(url);
  if (!parsed)
    return std::unexpected(fmt::format("invalid Registry URL {}: {}", url, parsed.error()));
  const std::string& scheme = parsed->scheme;
  // Must come before the proxy choice, which takes every scheme but https for http.
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(fmt::format("unsupported Registry URL scheme: {}", scheme));
  }

  base::http::HttpRequest request;
  request.url = url;
  request.headers.push_back({"User-Agent", std::string(kRegistryUserAgent)});
  request.max_redirects = kRegistryMaxRedirects;
  const std::chrono::milliseconds limit{download_limit_ms().load()};
  request.total_timeout = limit;
  // Can only lower the connect limit: with a total of 300 ms, connecting gets 300 ms at most.
  request.connect_timeout = std::min(request.connect_timeout, limit);
  const std::optional<std::string>& scheme_proxy = scheme == "https" ? proxy.https : proxy.http;
  // A value that is set wins even when its text is empty; `all` is consulted only when the one for
  // this scheme is absent.
  const std::optional<std::string>& chosen = scheme_proxy ? scheme_proxy : proxy.all;
  if (chosen) {
    request.proxy = base::http::ProxySettings::from_url(*chosen, proxy.no_proxy.value_or(""));
    // Checked before the fetch so that a bad proxy URL is reported as such and not as a failed
    // fetch.
    if (auto valid = base::http::validate_request(request); !valid) {
      return std::unexpected(
          fmt::format("invalid {} Registry proxy URL: {}", scheme, valid.error().message));
    }
  } else {
    request.proxy = base::http::ProxySettings::none();
  }

  base::http::FetchOptions options;
  options.max_body_bytes = std::numeric_limits<std::size_t>::max();
  auto response = base::http::fetch(std::move(request), std::move(options));
  if (!response) {
    return std::unexpected(
        fmt::format("fetch Registry from {}: {}", url, response.error().message));
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        fmt::format("registry HTTP {}", base::http::http_status_text(response->status)));
  }
  const std::string text =
      base::http::decode_body_text_with_bom(response->body, response->header("Content-Type"));
  auto snapshot = parse_registry_snapshot(text, RegistrySource::Live);
  if (!snapshot)
    return std::unexpected(fmt::format("parse Registry response: {}", snapshot.error()));
  snapshot->source = RegistrySource::Live;
  // Set after parsing, so the download time stands whatever `fetchedAt` the served document holds.
  snapshot->fetched_at = base::time::format_rfc3339_utc(base::time::now_unix_nanos());
  return snapshot;
}

std::expected<void, std::string> write_registry_cache(const RegistryFile& snapshot) {
  const std::string text = base::json::pretty(registry_file_json(snapshot), 2);
  if (auto written = base::write_file_atomically(registry_cache_path(), text, kRegistryCacheMode);
      !written) {
    return std::unexpected(fmt::format("failed to write {}: {}", registry_cache_path().string(),
                                       written.error().message()));
  }
  return {};
}

void set_registry_download_limit_for_testing(std::chrono::milliseconds limit) {
  download_limit_ms().store(limit.count());
}

}  // namespace tarsk::acp
