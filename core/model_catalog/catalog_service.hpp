#pragma once

// The model catalogue service and the catalogue loads that do not touch the
// network.
//
// The catalogue exists in three forms: the built-in snapshot (snapshot.hpp),
// a downloaded copy kept in the cache file `model_metadata/litellm.json` of
// the home folder, and the in-memory copy of that file. The setting
// `model_catalog_source` chooses: "builtin" uses the snapshot alone and never
// touches the disk; "online" uses the cache, which only the online refresh
// (catalog_refresh.hpp) downloads or renews.
//
// Every load gives a `LoadedCatalog` and never fails: a problem becomes a
// fallback plus a warning, which is also logged (target
// `tarsk_lib::model_catalog`, "Model catalog loaded with a warning").
//
//   ModelCatalogService service(load_catalog_snapshot(builtin_catalog_snapshot_text()),
//                               {.cache_path = ModelCatalogService::cache_path_in(home)});
//   LoadedCatalog catalog = load_offline_catalog(service, settings.model_catalog_source, now);

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/json/error.hpp"
#include "core/model_catalog/catalog_entry.hpp"
#include "core/types/settings/app_settings.hpp"

namespace tarsk::base::http {
class HttpEngine;
}

namespace tarsk::core {

// The raw upstream file on the project's main branch.
inline constexpr std::string_view kLiteLlmCatalogUrl =
    "https://raw.githubusercontent.com/BerriAI/litellm/main/model_prices_and_context_window.json";
// The only cache file format version accepted.
inline constexpr std::uint32_t kCatalogCacheSchemaVersion = 2;

// Where the entries of a load came from.
enum class CatalogSource { builtin, network, cache, unavailable };
enum class CatalogFreshness { fresh, stale, unknown };

// "builtin", "network", "cache", "unavailable".
std::string_view as_str(CatalogSource source);
// "fresh", "stale", "unknown".
std::string_view as_str(CatalogFreshness freshness);

// The cache file's content and its in-memory copy.
//
// File form: one compact object {"schema_version":2,"etag":…,"fetched_at":…,
// "checked_at":…,"entries":{…}}. Read back in any key order, unknown keys
// ignored, `etag` optional, the other four required.
struct CatalogCache {
  std::uint32_t schema_version = kCatalogCacheSchemaVersion;
  // The ETag of the download that produced `entries`.
  std::optional<std::string> etag;
  // When `entries` were last downloaded (Unix seconds).
  std::int64_t fetched_at = 0;
  // When the source last answered 200 or 304 (Unix seconds).
  std::int64_t checked_at = 0;
  CatalogEntries entries;

  nlohmann::ordered_json to_json() const;
  static base::json::ReadResult<CatalogCache> from_json(const nlohmann::ordered_json& value);
  bool operator==(const CatalogCache&) const = default;
};

// The result of every catalogue load.
struct LoadedCatalog {
  // The cache's `checked_at`; none for the built-in catalogue.
  std::optional<std::int64_t> checked_at;
  std::optional<std::string> warning;
  // Filled by the model-list command while it enriches models; 0 here.
  std::uint64_t matched_context_windows = 0;
  std::uint64_t total_chat_models = 0;
  std::uint64_t matched_models = 0;
  std::uint64_t autofilled_fields = 0;
  std::uint64_t inferred_types = 0;
  std::uint64_t unsupported_models = 0;
  ModelCatalogSource configured_source = ModelCatalogSource::builtin;
  CatalogFreshness freshness = CatalogFreshness::unknown;
  CatalogSource source = CatalogSource::builtin;
  // Never null; empty only when the source is unavailable.
  SharedCatalogEntries entries;

  // Every field but the entries, in declaration order, an absent value as
  // null: what the interface is shown of the catalogue.
  nlohmann::ordered_json to_json() const;
};
// The catalogue in use for one operation.
using ResolvedCatalog = LoadedCatalog;

struct ModelCatalogOptions {
  std::filesystem::path cache_path;
  std::string source_url = std::string(kLiteLlmCatalogUrl);
  // A cache checked this long ago or longer is stale.
  std::int64_t refresh_interval_seconds = 86'400;
  // For the whole download: connection, response head and body.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(8);
  std::uint64_t max_response_bytes = 5 * 1024 * 1024;
  // The engine the refresh downloads through; none: the process-wide one.
  base::http::HttpEngine* http_engine = nullptr;
};

class ModelCatalogService;

// A cache from the in-memory copy or the file, or why there is none; at most
// one of the two is present.
struct CatalogCacheRead {
  std::optional<CatalogCache> cache;
  std::optional<std::string> warning;
};

// One per process, created at start-up and shared by every command.
class ModelCatalogService {
 public:
  // `builtin_catalog` is the result of load_catalog_snapshot; a failed
  // snapshot keeps its error and every load falls back to nothing, with the
  // error's message as the warning.
  ModelCatalogService(Result<SharedCatalogEntries> builtin_catalog, ModelCatalogOptions options);
  // The same with the built-in catalogue read by `read_builtin` on its first
  // use (once, whichever thread asks first): start-up makes the service
  // without parsing the snapshot, which no command before the first needs.
  using BuiltinRead = std::function<Result<SharedCatalogEntries>()>;
  ModelCatalogService(BuiltinRead read_builtin, ModelCatalogOptions options);

  // "<home>/model_metadata/litellm.json".
  static std::filesystem::path cache_path_in(const std::filesystem::path& home_dir);

  const Result<SharedCatalogEntries>& builtin_catalog() const;
  const ModelCatalogOptions& options() const { return options_; }
  // Finished refresh attempts.
  std::uint64_t generation() const { return generation_.load(); }

 private:
  friend CatalogCacheRead read_catalog_cache(ModelCatalogService& service);
  friend LoadedCatalog refresh_model_catalog(ModelCatalogService& service,
                                             const AppSettings& settings, std::int64_t now);

  const ModelCatalogOptions options_;
  // Read once, on first use when made from a BuiltinRead.
  mutable std::once_flag builtin_read_once_;
  mutable BuiltinRead read_builtin_;
  mutable std::optional<Result<SharedCatalogEntries>> builtin_catalog_;

  // The in-memory copy of the cache file; once present only ever replaced.
  std::shared_mutex cached_mutex_;
  std::optional<CatalogCache> cached_;
  // The outcome of the latest refresh attempt.
  std::shared_mutex last_refresh_mutex_;
  std::optional<LoadedCatalog> last_refresh_;
  std::atomic<std::uint64_t> generation_{0};
  // Held for a whole refresh attempt, so one talks to the network at a time.
  std::mutex refresh_mutex_;
};

// Stale when `now` is after `checked_at` by at least the interval: a cache
// checked exactly the interval ago is stale, one checked in the future fresh.
bool catalog_cache_is_stale(std::int64_t checked_at, std::int64_t now,
                            std::int64_t refresh_interval_seconds);

// The cache: the in-memory copy, else the file (which then becomes the
// copy). A missing file gives neither cache nor warning; an unusable one its
// error as the warning, and is read again next time.
CatalogCacheRead read_catalog_cache(ModelCatalogService& service);

// Reads and checks a cache file. Errors: Io "Failed to read LiteLLM cache
// <path>: <io error>"; Validation "Invalid LiteLLM cache <path>: <reader
// message>", "Unsupported LiteLLM cache schema <n>", and those of
// validate_catalog_entries. Callers use the message as a catalogue warning.
Result<CatalogCache> read_catalog_cache_file(const std::filesystem::path& path);

// Writes the cache file atomically (a staging file beside it, synced, then
// renamed over it), creating its folder. Errors: Io "LiteLLM cache path has
// no parent: <path>", "Failed to create LiteLLM cache directory: <io error>",
// "Failed to replace LiteLLM cache: <io error>"; Validation "Failed to
// serialize LiteLLM cache: <error>".
Result<void> write_catalog_cache_file(const std::filesystem::path& path, const CatalogCache& cache);

// The built-in catalogue as a load result: its shared entries, source
// builtin, freshness unknown; or, when the snapshot failed, no entries,
// source unavailable and the warning joined with the load error.
LoadedCatalog catalog_from_builtin(const ModelCatalogService& service,
                                   ModelCatalogSource configured_source,
                                   std::optional<std::string> warning);
// A cache as a load result: a new shared copy of its entries, its
// `checked_at`, configured source online.
LoadedCatalog catalog_from_cache(const CatalogCache& cache, CatalogSource source,
                                 CatalogFreshness freshness, std::optional<std::string> warning);

// "a; b", or whichever is present.
std::optional<std::string> join_catalog_warnings(std::optional<std::string> first,
                                                 std::optional<std::string> second);
// Logs a present warning at level warn.
void log_catalog_warning(CatalogSource source, const std::optional<std::string>& warning);

// The catalogue for the setting, without the network: builtin gives the
// built-in catalogue; online gives the cache (fresh or stale by `now`) or,
// without one, the built-in catalogue with the cache's warning.
LoadedCatalog load_offline_catalog(ModelCatalogService& service,
                                   ModelCatalogSource configured_source, std::int64_t now);
// The same load under the name the metadata commands use.
inline LoadedCatalog resolve_model_catalog(ModelCatalogService& service,
                                           ModelCatalogSource configured_source, std::int64_t now) {
  return load_offline_catalog(service, configured_source, now);
}

}  // namespace tarsk::core
