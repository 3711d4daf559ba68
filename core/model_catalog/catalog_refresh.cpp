/*
 * Decides which model catalogue a caller gets: the built-in one, the cached one or a newly
 * downloaded one. A refresh reads the cache first and asks the source only when the cache is stale
 * or absent, sending the stored ETag so that an unchanged document costs no download. Failures do
 * not reach the caller as errors; they become warnings on a cached or built-in catalogue. One
 * mutex lets a single refresh run at a time, and a generation counter lets callers that waited on
 * it take over its result.
 */
#include "core/model_catalog/catalog_refresh.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "base/http/engine.hpp"
#include "base/http/status.hpp"
#include "base/result.hpp"
#include "core/proxy.hpp"

namespace tarsk::core {

namespace {

namespace http = base::http;

// What the source answered.
struct Modified {
  // Absent when the response had no ETag or one that fails `is_valid_etag`; the next request is
  // then unconditional.
  std::optional<std::string> etag;
  CatalogEntries entries;
};
// Carries no data: the entries stay those of the cache whose ETag was sent.
struct NotModified {};
using Outcome = Result<std::variant<Modified, NotModified>>;

// The proxy of a request without a provider of its own: the settings' proxy
// as a provider HTTP client would use it.
http::ProxySettings catalog_proxy(const AppSettings& settings) {
  // The first argument is empty because this request belongs to no provider, leaving only the
  // settings to decide.
  const std::optional<ProviderProxyConfig> proxy =
      resolve_proxy_config(std::nullopt, settings_proxy(settings));
  if (!proxy || !proxy->proxy_type) return http::ProxySettings::none();
  const std::string& type = *proxy->proxy_type;
  if (type == "system") return http::ProxySettings::system();
  if (type == "none") return http::ProxySettings::none();
  // A manual proxy needs both address and port; if either is missing, the request goes out
  // directly instead of failing.
  if (!proxy->proxy_address || proxy->proxy_address->empty() || !proxy->proxy_port) {
    return http::ProxySettings::none();
  }
  if (type == "socks5")
    return http::ProxySettings::socks5(*proxy->proxy_address, *proxy->proxy_port);
  // Every type not matched above ends here, so an unknown type is treated as an HTTP proxy.
  return http::ProxySettings::http(*proxy->proxy_address, *proxy->proxy_port);
}

http::HttpRequest catalog_request(const ModelCatalogService& service, http::ProxySettings proxy) {
  http::HttpRequest request;
  request.method = "GET";
  request.url = service.options().source_url;
  request.proxy = std::move(proxy);
  request.headers.push_back({"User-Agent", catalog_user_agent()});
  const auto timeout = service.options().request_timeout;
  request.total_timeout = timeout;
  // Connecting may never take longer than the whole request is allowed to.
  request.connect_timeout = std::min(request.connect_timeout, timeout);
  return request;
}

// The client as it would be used, or why it cannot be: the proxy settings
// must be usable.
Result<void> check_client(const http::HttpRequest& request) {
  // Checked before any cache or network work, so an unusable proxy gets its own warning and no
  // request is opened.
  auto valid = http::validate_request(request);
  if (!valid)
    return std::unexpected(CoreError::validation("Invalid proxy URL: " + valid.error().message));
  return {};
}

// Accepts tab and the bytes 0x20 to 0x7e. The value is later sent back as a request header, so
// control characters such as CR and LF must not get through. An empty value passes.
bool is_valid_etag(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

http::HttpEngine& engine_of(const ModelCatalogService& service) {
  http::HttpEngine* engine = service.options().http_engine;
  return engine ? *engine : http::HttpEngine::shared();
}

// Performs one exchange and reads the body within the size cap. It changes no service state;
// storing the result is left to the caller. The request is taken by value because a header is
// added before it is handed to the engine.
Outcome download(const ModelCatalogService& service, http::HttpRequest request,
                 const std::optional<CatalogCache>& cache) {
  if (cache && cache->etag) request.headers.push_back({"If-None-Match", *cache->etag});
  const std::uint64_t cap = service.options().max_response_bytes;
  // The engine ends the exchange at the time-out; this deadline only guards
  // against a transfer that fails to report it.
  const auto deadline =
      http::Clock::now() + service.options().request_timeout + std::chrono::seconds(2);
  const std::string timed_out = "operation timed out after " +
                                std::to_string(service.options().request_timeout.count()) +
                                " milliseconds";

  auto opened = engine_of(service).open(std::move(request));
  if (!opened) {
    return std::unexpected(
        CoreError::provider("Failed to refresh LiteLLM catalog: " + opened.error().message));
  }
  http::ResponseStream& stream = *opened;

  http::HeadWait head = stream.wait_head(deadline);
  if (head.kind == http::HeadWait::Kind::Error) {
    return std::unexpected(
        CoreError::provider("Failed to refresh LiteLLM catalog: " + head.error.message));
  }
  if (head.kind == http::HeadWait::Kind::TimedOut) {
    return std::unexpected(CoreError::provider("Failed to refresh LiteLLM catalog: " + timed_out));
  }
  // Must come before the status check, which refuses everything outside 200 to 299 and would turn
  // this answer into an error.
  if (head.head.status == 304) return NotModified{};
  TRY(check_catalog_response(head.head, cap));

  std::optional<std::string> etag;
  if (auto value = head.head.header("ETag"); value && is_valid_etag(*value)) {
    etag = std::string(*value);
  }

  std::string body;
  for (;;) {
    // The deadline is a fixed point in time shared with the wait for the head, so a slow trickle
    // of chunks cannot extend it.
    http::StreamItem item = stream.next(deadline);
    if (item.kind == http::StreamItem::Kind::End) break;
    if (item.kind == http::StreamItem::Kind::Error) {
      return std::unexpected(
          CoreError::provider("Failed to read LiteLLM catalog: " + item.error.message));
    }
    if (item.kind == http::StreamItem::Kind::TimedOut) {
      return std::unexpected(CoreError::provider("Failed to read LiteLLM catalog: " + timed_out));
    }
    // Checked before appending, so the body never grows past the cap. With a cap of 10 and 8 bytes
    // held, a chunk of 2 is accepted and one of 3 refused. This also covers responses whose
    // Content-Length is missing or too low.
    if (body.size() + item.data.size() > cap) {
      return std::unexpected(
          CoreError::provider("LiteLLM catalog response exceeds the 5 MiB limit"));
    }
    body += item.data;
  }

  CatalogEntries entries = TRY(parse_catalog_json(body));
  // An empty map is refused here so that it cannot replace a cache that still has entries.
  if (entries.empty()) {
    return std::unexpected(
        CoreError::validation("LiteLLM catalog did not contain valid model metadata"));
  }
  return Modified{std::move(etag), std::move(entries)};
}

// Age counts from the last check, not the last download, so a 304 makes the same entries fresh
// again.
CatalogFreshness freshness_of(const CatalogCache& cache, std::int64_t now,
                              const ModelCatalogService& service) {
  return catalog_cache_is_stale(cache.checked_at, now, service.options().refresh_interval_seconds)
             ? CatalogFreshness::stale
             : CatalogFreshness::fresh;
}

}  // namespace

std::string catalog_user_agent() { return std::string(http::default_user_agent()); }

Result<void> check_catalog_response(const http::ResponseHead& head,
                                    std::uint64_t max_response_bytes) {
  if (head.status < 200 || head.status > 299) {
    return std::unexpected(CoreError::provider("LiteLLM catalog returned HTTP " +
                                               http::http_status_text(head.status)));
  }
  // Refuses an oversized response before its body is read. A length that is not entirely a number,
  // such as "12abc", or that overflows 64 bits is ignored, and the count kept while reading
  // decides instead.
  if (auto length = head.header("Content-Length")) {
    std::uint64_t size = 0;
    const auto [end, error] =
        std::from_chars(length->data(), length->data() + length->size(), size);
    if (error == std::errc() && end == length->data() + length->size() &&
        size > max_response_bytes) {
      return std::unexpected(
          CoreError::provider("LiteLLM catalog response exceeds the 5 MiB limit"));
    }
  }
  return {};
}

LoadedCatalog refresh_model_catalog(ModelCatalogService& service, const AppSettings& settings,
                                    std::int64_t now) {
  // 1. The built-in setting touches neither disk nor network.
  if (settings.model_catalog_source == ModelCatalogSource::builtin) {
    return catalog_from_builtin(service, ModelCatalogSource::builtin, std::nullopt);
  }

  // 2. The client, built on every call.
  http::HttpRequest request = catalog_request(service, catalog_proxy(settings));
  if (auto client = check_client(request); !client) {
    std::optional<std::string> warning =
        "Failed to build LiteLLM HTTP client: " + client.error().message();
    // Without a usable client the cache serves at any age, labelled fresh or stale as it is. This
    // path leaves the generation and the last shared result untouched.
    CatalogCacheRead read = read_catalog_cache(service);
    if (read.cache) {
      return catalog_from_cache(*read.cache, CatalogSource::cache,
                                freshness_of(*read.cache, now, service),
                                join_catalog_warnings(std::move(read.warning), std::move(warning)));
    }
    return catalog_from_builtin(service, ModelCatalogSource::online,
                                join_catalog_warnings(std::move(read.warning), std::move(warning)));
  }

  // 3-4. A fresh cache needs no request.
  const std::uint64_t generation = service.generation_.load();
  {
    // Read without the refresh mutex, so callers with a fresh cache do not wait for a running
    // download. The generation is loaded before this, so a refresh that finishes from here on is
    // noticed below.
    CatalogCacheRead read = read_catalog_cache(service);
    if (read.cache && freshness_of(*read.cache, now, service) == CatalogFreshness::fresh) {
      return catalog_from_cache(*read.cache, CatalogSource::cache, CatalogFreshness::fresh,
                                std::nullopt);
    }
  }

  // 5. One refresh at a time.
  std::lock_guard refresh(service.refresh_mutex_);

  // 6. Someone else may have renewed it meanwhile.
  CatalogCacheRead read = read_catalog_cache(service);
  if (read.cache && freshness_of(*read.cache, now, service) == CatalogFreshness::fresh) {
    return catalog_from_cache(*read.cache, CatalogSource::cache, CatalogFreshness::fresh,
                              std::nullopt);
  }
  // 7. Or tried and failed: share that outcome instead of asking again.
  if (service.generation_.load() != generation) {
    // Example: A and B both load generation 4 and A gets the mutex first. A ends at 5, so B sees 5
    // instead of 4 and returns A's result. A caller arriving later loads 5 itself and makes its
    // own attempt.
    std::shared_lock lock(service.last_refresh_mutex_);
    if (service.last_refresh_) return *service.last_refresh_;
  }

  // 8-9. Ask the source.
  const std::optional<CatalogCache>& current = read.cache;
  Outcome outcome = download(service, std::move(request), current);

  // 10-12. The result.
  LoadedCatalog result;
  if (!outcome) {
    // `checked_at` is not renewed on failure, so the cache stays stale and a later call asks
    // again.
    if (current) {
      result = catalog_from_cache(*current, CatalogSource::cache, CatalogFreshness::stale,
                                  outcome.error().message());
    } else {
      result = catalog_from_builtin(
          service, ModelCatalogSource::online,
          join_catalog_warnings(std::move(read.warning), outcome.error().message()));
    }
  } else if (std::holds_alternative<NotModified>(*outcome) && !current) {
    // Has to be caught before the last branch, which dereferences `current` when the answer is a
    // 304.
    result = catalog_from_builtin(service, ModelCatalogSource::online,
                                  "LiteLLM returned 304 without a local cache");
  } else {
    CatalogCache renewed;
    CatalogSource source;
    if (auto* modified = std::get_if<Modified>(&*outcome)) {
      renewed.schema_version = kCatalogCacheSchemaVersion;
      renewed.etag = std::move(modified->etag);
      renewed.fetched_at = now;
      renewed.checked_at = now;
      renewed.entries = std::move(modified->entries);
      source = CatalogSource::network;
    } else {
      // Keeps ETag, `fetched_at` and entries; only the time of the check moves. A cache fetched at
      // 1000 and confirmed at 5000 keeps 1000 as its fetch time.
      renewed = *current;
      renewed.checked_at = now;
      source = CatalogSource::cache;
    }
    // 11. Written through a staging file and a rename; kept in memory even
    // when the write fails, so the process uses what it downloaded.
    std::optional<std::string> write_warning;
    try {
      if (auto written = write_catalog_cache_file(service.options().cache_path, renewed);
          !written) {
        write_warning = written.error().message();
      }
    } catch (const std::exception& e) {
      write_warning = std::string("Failed to join LiteLLM cache writer: ") + e.what();
    }
    // Built before `renewed` is moved into the service below. The lock that follows ends with this
    // branch, so it is not held together with `last_refresh_mutex_`.
    result = catalog_from_cache(renewed, source, CatalogFreshness::fresh, std::move(write_warning));
    std::unique_lock lock(service.cached_mutex_);
    service.cached_ = std::move(renewed);
  }

  // 13. Shared with the callers that queued behind this attempt.
  {
    std::unique_lock lock(service.last_refresh_mutex_);
    service.last_refresh_ = result;
  }
  // Raised only after the result is stored, so a caller that sees the new number also finds the
  // result. Failed attempts count too, which spares the waiting callers a repeat of the same
  // failure.
  service.generation_.fetch_add(1);
  return result;
}

}  // namespace tarsk::core
