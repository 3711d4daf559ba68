/*
 * Turns the cache file, its in-memory copy and the built-in catalogue into one LoadedCatalog
 * without using the network. With the online setting, control runs from load_offline_catalog
 * through read_catalog_cache, which prefers the copy in memory and otherwise reads, decodes and
 * checks the file. A missing or rejected file leads on to the built-in catalogue, and the reason
 * for a rejection travels along as the warning. Threads share two things in the service: the
 * cached copy, guarded by a shared mutex, and the built-in result, filled once under a once_flag.
 */
#include "core/model_catalog/catalog_service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/result.hpp"

namespace tarsk::core {

namespace {

namespace json = base::json;
using json::Json;
using json::member;
using json::ReadResult;

constexpr std::string_view kLogTarget = "tarsk_lib::model_catalog";

// Gives texts such as "No such file or directory (os error 2)". The tests compare whole messages,
// so the form is part of the contract.
std::string io_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

// The name a warning is logged under.
std::string_view log_name(CatalogSource source) {
  switch (source) {
    case CatalogSource::builtin:
      return "Builtin";
    case CatalogSource::network:
      return "Network";
    case CatalogSource::cache:
      return "Cache";
    case CatalogSource::unavailable:
      return "Unavailable";
  }
  return "";
}

// One empty map shared by the loads that have no catalogue, so `entries` can be dereferenced
// without a null check. The function-local static is initialised once even when several threads
// arrive together.
const SharedCatalogEntries& empty_entries() {
  static const SharedCatalogEntries kEmpty = std::make_shared<const CatalogEntries>();
  return kEmpty;
}

// Uses the POSIX calls directly so the errno of the failing step reaches the message. A directory
// opens without error here and fails only at the first read, with "Is a directory".
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string bytes;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal arrived before any byte was read; nothing is lost by asking again.
      if (errno == EINTR) continue;
      // Captured before close, which may overwrite errno.
      const std::error_code error(errno, std::system_category());
      ::close(fd);
      return std::unexpected(error);
    }
    // Zero means end of file. A short read is not the end, so the loop goes on until this.
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::string_view as_str(CatalogSource source) {
  switch (source) {
    case CatalogSource::builtin:
      return "builtin";
    case CatalogSource::network:
      return "network";
    case CatalogSource::cache:
      return "cache";
    case CatalogSource::unavailable:
      return "unavailable";
  }
  return "";
}

std::string_view as_str(CatalogFreshness freshness) {
  switch (freshness) {
    case CatalogFreshness::fresh:
      return "fresh";
    case CatalogFreshness::stale:
      return "stale";
    case CatalogFreshness::unknown:
      return "unknown";
  }
  return "";
}

// ---- CatalogCache ----

Json CatalogCache::to_json() const {
  // The object keeps insertion order, so the order of these assignments is the key order in the
  // file.
  Json out = Json::object();
  out["schema_version"] = schema_version;
  out["etag"] = json::optional_json(etag);
  out["fetched_at"] = fetched_at;
  out["checked_at"] = checked_at;
  out["entries"] = catalog_entries_to_json(entries);
  return out;
}

ReadResult<CatalogCache> CatalogCache::from_json(const Json& value) {
  using C = CatalogCache;
  // `true` marks a required key; a file without `etag` is still accepted and leaves it empty. With
  // positional off, an array is rejected instead of being read as the fields in order. The version
  // number is only decoded here; read_catalog_cache_file compares it.
  static constexpr auto kTable = json::record_table<CatalogCache>(
      "CatalogCache",
      {
          member<&C::schema_version, json::read_u32>({"schema_version", true}),
          member<&C::etag, json::read_optional_string>({"etag"}),
          member<&C::fetched_at, json::read_i64>({"fetched_at", true}),
          member<&C::checked_at, json::read_i64>({"checked_at", true}),
          member<&C::entries, catalog_entries_from_json>({"entries", true}),
      },
      /*positional=*/false);
  return kTable.read(value);
}

// ---- LoadedCatalog ----

Json LoadedCatalog::to_json() const {
  Json out = Json::object();
  out["checked_at"] = json::optional_json(checked_at);
  out["warning"] = json::optional_json(warning);
  out["matched_context_windows"] = matched_context_windows;
  out["total_chat_models"] = total_chat_models;
  out["matched_models"] = matched_models;
  out["autofilled_fields"] = autofilled_fields;
  out["inferred_types"] = inferred_types;
  out["unsupported_models"] = unsupported_models;
  out["configured_source"] = as_str(configured_source);
  out["freshness"] = as_str(freshness);
  out["source"] = as_str(source);
  return out;
}

// ---- ModelCatalogService ----

ModelCatalogService::ModelCatalogService(Result<SharedCatalogEntries> builtin_catalog,
                                         ModelCatalogOptions options)
    : options_(std::move(options)), builtin_catalog_(std::move(builtin_catalog)) {}

// Leaves builtin_catalog_ empty, which is how builtin_catalog() knows that it still has to call
// the reader.
ModelCatalogService::ModelCatalogService(BuiltinRead read_builtin, ModelCatalogOptions options)
    : options_(std::move(options)), read_builtin_(std::move(read_builtin)) {}

// Const for callers although it may fill the mutable members. Concurrent first callers wait until
// one of them has stored the result, and the returned reference then stays valid as long as the
// service. A failed result is stored too, so it is not retried.
const Result<SharedCatalogEntries>& ModelCatalogService::builtin_catalog() const {
  std::call_once(builtin_read_once_, [this] {
    if (!builtin_catalog_) {
      builtin_catalog_.emplace(read_builtin_());
      // Drops the reader and whatever it captured, since it is not called again.
      read_builtin_ = nullptr;
    }
  });
  return *builtin_catalog_;
}

std::filesystem::path ModelCatalogService::cache_path_in(const std::filesystem::path& home_dir) {
  return home_dir / "model_metadata" / "litellm.json";
}

bool catalog_cache_is_stale(std::int64_t checked_at, std::int64_t now,
                            std::int64_t refresh_interval_seconds) {
  // Settles equal and future times first, so even an interval of 0 leaves a cache checked at this
  // very second fresh. It also guarantees that the unsigned subtraction below gives the true
  // distance: from -86400 to 0 it wraps round to exactly 86400.
  if (now <= checked_at) return false;
  // Exact even when the two lie far apart: now > checked_at.
  const std::uint64_t elapsed =
      static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(checked_at);
  // A negative interval counts as 0. Converted directly, -1 would become the largest unsigned
  // value and hardly any cache would be stale.
  const std::uint64_t interval =
      refresh_interval_seconds < 0 ? 0 : static_cast<std::uint64_t>(refresh_interval_seconds);
  return elapsed >= interval;
}

CatalogCacheRead read_catalog_cache(ModelCatalogService& service) {
  {
    // Readers may copy at the same time. The block ends the lock before the disk is touched, so a
    // slow read does not hold up a writer.
    std::shared_lock lock(service.cached_mutex_);
    if (service.cached_) return {service.cached_, std::nullopt};
  }
  const std::filesystem::path& path = service.options_.cache_path;
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // A path whose status cannot be determined is treated like a missing file: no cache and no
  // warning.
  if (error || !std::filesystem::exists(status)) return {};

  Result<CatalogCache> read;
  // Exceptions become a warning too, because callers rely on a load giving a result instead of
  // throwing.
  try {
    read = read_catalog_cache_file(path);
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("Failed to read LiteLLM cache: ") + e.what()};
  }
  // cached_ stays untouched, so a file repaired later is picked up by the next call.
  if (!read) return {std::nullopt, read.error().message()};
  std::unique_lock lock(service.cached_mutex_);
  // Copied, because the value itself is moved out to the caller in the next statement.
  service.cached_ = *read;
  return {std::move(*read), std::nullopt};
}

Result<CatalogCache> read_catalog_cache_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    return std::unexpected(CoreError::io("Failed to read LiteLLM cache " + path.string() + ": " +
                                         io_text(bytes.error())));
  }
  // The lambda gives TRY a scope to return from, so parse and decode errors both arrive below,
  // where the path is added.
  auto cache = [&]() -> ReadResult<CatalogCache> {
    const Json parsed = TRY(json::parse(*bytes));
    return CatalogCache::from_json(parsed);
  }();
  if (!cache) {
    return std::unexpected(CoreError::validation("Invalid LiteLLM cache " + path.string() + ": " +
                                                 cache.error().message));
  }
  // Checked after decoding, so a file of another version that also lacks a required key is
  // reported as invalid, not as unsupported.
  if (cache->schema_version != kCatalogCacheSchemaVersion) {
    return std::unexpected(CoreError::validation("Unsupported LiteLLM cache schema " +
                                                 std::to_string(cache->schema_version)));
  }
  TRY(validate_catalog_entries(cache->entries));
  return std::move(*cache);
}

Result<void> write_catalog_cache_file(const std::filesystem::path& path,
                                      const CatalogCache& cache) {
  const std::filesystem::path parent = path.parent_path();
  // A bare name such as "litellm.json" has an empty parent and is refused before the disk is
  // touched.
  if (parent.empty())
    return std::unexpected(CoreError::io("LiteLLM cache path has no parent: " + path.string()));
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error)
    return std::unexpected(
        CoreError::io("Failed to create LiteLLM cache directory: " + io_text(error)));
  std::string bytes;
  // Serialising comes before the staging file, so a failure here leaves the existing cache as it
  // was.
  try {
    bytes = json::compact(cache.to_json());
  } catch (const std::exception& e) {
    return std::unexpected(
        CoreError::validation(std::string("Failed to serialize LiteLLM cache: ") + e.what()));
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // Mode 0600 lets only the owner read and write the file. The byte view points into `bytes`,
  // which must outlive this call.
  if (auto written = base::write_file_atomically_steps(path, {data, bytes.size()}, 0600,
                                                       base::StagingName::short_random);
      !written) {
    std::string_view what;
    switch (written.error().step) {
      case base::AtomicWriteStep::create:
        what = "Failed to create LiteLLM cache staging file: ";
        break;
      case base::AtomicWriteStep::write:
        what = "Failed to write LiteLLM cache staging file: ";
        break;
      case base::AtomicWriteStep::sync:
        what = "Failed to sync LiteLLM cache staging file: ";
        break;
      case base::AtomicWriteStep::replace:
        what = "Failed to replace LiteLLM cache: ";
        break;
    }
    return std::unexpected(CoreError::io(std::string(what) + io_text(written.error().error)));
  }
  return {};
}

LoadedCatalog catalog_from_builtin(const ModelCatalogService& service,
                                   ModelCatalogSource configured_source,
                                   std::optional<std::string> warning) {
  LoadedCatalog loaded;
  loaded.configured_source = configured_source;
  loaded.freshness = CatalogFreshness::unknown;
  // May run the reader, if this is the first use of the built-in catalogue.
  const auto& builtin = service.builtin_catalog();
  if (builtin) {
    loaded.source = CatalogSource::builtin;
    loaded.entries = *builtin;
    loaded.warning = std::move(warning);
  } else {
    loaded.source = CatalogSource::unavailable;
    loaded.entries = empty_entries();
    // The cache's problem comes first and the snapshot's second; joining them before logging puts
    // both on one line.
    loaded.warning = join_catalog_warnings(std::move(warning), builtin.error().message());
  }
  log_catalog_warning(loaded.source, loaded.warning);
  return loaded;
}

LoadedCatalog catalog_from_cache(const CatalogCache& cache, CatalogSource source,
                                 CatalogFreshness freshness, std::optional<std::string> warning) {
  LoadedCatalog loaded;
  loaded.checked_at = cache.checked_at;
  loaded.warning = std::move(warning);
  loaded.configured_source = ModelCatalogSource::online;
  loaded.freshness = freshness;
  loaded.source = source;
  // A separate copy, so the result stays unchanged when the service replaces its cached copy.
  loaded.entries = std::make_shared<const CatalogEntries>(cache.entries);
  log_catalog_warning(loaded.source, loaded.warning);
  return loaded;
}

std::optional<std::string> join_catalog_warnings(std::optional<std::string> first,
                                                 std::optional<std::string> second) {
  if (first && second) return *first + "; " + *second;
  if (first) return first;
  return second;
}

void log_catalog_warning(CatalogSource source, const std::optional<std::string>& warning) {
  if (!warning) return;
  base::log::warn(
      kLogTarget, "{}",
      base::log::log_line(
          "Model catalog loaded with a warning",
          {base::log::LogField::word("catalog_source", log_name(source)), {"warning", *warning}}));
}

LoadedCatalog load_offline_catalog(ModelCatalogService& service,
                                   ModelCatalogSource configured_source, std::int64_t now) {
  // Returns before the cache is consulted, in memory or on disk.
  if (configured_source == ModelCatalogSource::builtin) {
    return catalog_from_builtin(service, ModelCatalogSource::builtin, std::nullopt);
  }
  CatalogCacheRead read = read_catalog_cache(service);
  if (read.cache) {
    // Worked out anew on each load, so the same cached copy ages: checked at 1000 with an interval
    // of 86400, it is fresh at 87399 and stale at 87400. A stale cache is still used, only
    // labelled.
    const bool stale = catalog_cache_is_stale(read.cache->checked_at, now,
                                              service.options().refresh_interval_seconds);
    return catalog_from_cache(*read.cache, CatalogSource::cache,
                              stale ? CatalogFreshness::stale : CatalogFreshness::fresh,
                              std::move(read.warning));
  }
  // Keeps online as the configured source, so a result with source builtin reveals the fallback.
  return catalog_from_builtin(service, ModelCatalogSource::online, std::move(read.warning));
}

}  // namespace tarsk::core
