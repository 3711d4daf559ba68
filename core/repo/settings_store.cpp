#include "core/repo/settings_store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "core/entity/entity.hpp"
#include "core/entity/settings.hpp"
#include "core/repo/provider/provider_rules.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;
using json::Json;

constexpr std::string_view kUpsertSql =
    R"(INSERT INTO "settings" ("key", "value") VALUES (?1, ?2) )"
    R"(ON CONFLICT ("key") DO UPDATE SET "value" = excluded."value")";

// Record keys that their own commands write one at a time; a save leaves
// their rows alone whatever the saved record holds.
constexpr std::array<std::string_view, 4> kKeysWrittenElsewhere = {
    "multi_model_side_by_side_width_mode",
    "multi_model_popout_side_by_side_width_mode",
    "tray_icon_file_id",
    "use_tray_icon_as_app_icon",
};

constexpr std::uint32_t kCompressionKeepLastMax = 1000;

// The kind of a record key, or none for a key outside the record.
std::optional<SettingKind> kind_of_key(std::string_view key) {
  const std::size_t index = AppSettings::match_key(key);
  if (index >= AppSettings::kKeyCount) return std::nullopt;
  return AppSettings::kind_of(index);
}

bool is_text_kind(std::optional<SettingKind> kind) {
  return kind == SettingKind::text || kind == SettingKind::optional_text;
}

// The records loads read, kept per pooled connection with the data version
// of the read (base::sqlite::Connection::data_version): a later load on the
// same connection that finds the version unchanged, so that nothing was
// committed to the database since by anyone, gives the same record without
// reading and decoding every row again.
class LoadedSettings {
 public:
  std::shared_ptr<const AppSettings> find(std::uint64_t connection, std::uint32_t version) {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.connection == connection && entry.version == version) return entry.record;
    }
    return nullptr;
  }

  void keep(std::uint64_t connection, std::uint32_t version,
            std::shared_ptr<const AppSettings> record) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& entry) { return entry.connection == connection; });
    // A pool holds at most a handful of connections; the oldest entries go
    // (connections long closed, other databases).
    if (entries_.size() >= kKept) entries_.erase(entries_.begin());
    entries_.push_back({connection, version, std::move(record)});
  }

 private:
  static constexpr std::size_t kKept = 16;
  struct Entry {
    std::uint64_t connection;
    std::uint32_t version;
    std::shared_ptr<const AppSettings> record;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;  // the most recently kept last
};

LoadedSettings& loaded_settings() {
  static LoadedSettings loaded;
  return loaded;
}

Result<std::shared_ptr<const AppSettings>> load_shared_settings_from(const DbPool& pool) {
  static const std::string kSelectSql = entity::find<SettingRow>().sql();
  Json object = Json::object();
  std::optional<std::uint32_t> version;
  std::uint64_t connection = 0;
  {
    auto lease = TRY(pool.acquire());
    connection = lease->id();
    auto cached = TRY(lease->prepare_cached(kSelectSql));
    base::sqlite::Statement& stmt = *cached;
    // The first step begins the read, which brings the data version up to
    // date: an unchanged one means the rows are those of the kept record.
    bool row = TRY(stmt.step());
    if (auto current = lease->data_version()) version = *current;
    if (version) {
      if (auto kept = loaded_settings().find(connection, *version)) {
        stmt.reset();
        return kept;
      }
    }
    // The keys are distinct (the table's primary key), so members are
    // appended without a lookup.
    auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    members.reserve(AppSettings::kKeyCount + 16);
    while (row) {
      std::string key = TRY(stmt.get_text("key"));
      const std::string value = TRY(stmt.get_text("value"));
      Json decoded = decode_setting_value(key, value);
      json::append_member(object, std::move(key), std::move(decoded));
      row = TRY(stmt.step());
    }
  }
  auto settings = AppSettings::from_json_map(object);
  if (!settings) {
    return std::unexpected(
        CoreError::validation("Invalid stored application settings: " + settings.error().message));
  }
  // Not written back: the upgraded toolbar reaches the table at the next save.
  normalize_selection_toolbar_settings(settings->selection_toolbar);
  auto record = std::make_shared<const AppSettings>(std::move(*settings));
  if (version) loaded_settings().keep(connection, *version, record);
  return record;
}

Result<AppSettings> load_settings_from(const DbPool& pool) {
  auto record = TRY(load_shared_settings_from(pool));
  return *record;
}

}  // namespace

std::string encode_setting_value(std::string_view key, const Json& value) {
  if (value.is_string() && !is_text_kind(kind_of_key(key))) return value.get<std::string>();
  return json::compact(value);
}

Json decode_setting_value(std::string_view key, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::string(text);
  const std::optional<SettingKind> kind = kind_of_key(key);
  if (is_text_kind(kind)) {
    if (parsed->is_string()) return std::move(*parsed);
    if (parsed->is_null() && kind == SettingKind::optional_text) return nullptr;
    // Plain text that happens to read as JSON, as earlier versions stored it.
    return std::string(text);
  }
  // Repeated object keys keep the last value, as in any JSON object.
  return json::read_any(*parsed);
}

Result<AppSettings> load_settings(const DbPool& pool) { return load_settings_from(pool); }

Result<std::shared_ptr<const AppSettings>> load_shared_settings(const DbPool& pool) {
  return load_shared_settings_from(pool);
}

Result<AppSettings> load_settings_for_gateway(const DbPool& pool) {
  return load_settings_from(pool);
}

AppSettings load_settings_or_default(const DbPool& pool) {
  auto settings = load_settings_from(pool);
  if (!settings) return AppSettings::defaults();
  return std::move(*settings);
}

Result<void> store_settings(const DbPool& pool, const AppSettings& settings) {
  const std::optional<std::string> prompt =
      TRY(normalize_model_test_prompt(settings.model_test_prompt));
  if (settings.default_compression_keep_last_n &&
      *settings.default_compression_keep_last_n > kCompressionKeepLastMax) {
    return std::unexpected(CoreError::validation(fmt::format(
        "default_compression_keep_last_n must be between 0 and {}", kCompressionKeepLastMax)));
  }

  Json members = settings.to_stored_json();
  // The member keeps its place; only its value changes.
  members["model_test_prompt"] = json::optional_json(prompt);
  for (std::string_view key : kKeysWrittenElsewhere) members.erase(std::string(key));

  auto lease = TRY(pool.acquire());
  auto transaction = TRY(base::sqlite::Transaction::begin_immediate(*lease));
  // On an error the transaction rolls back as it goes out of scope.
  TRY(upsert_setting_rows(*lease, members));
  TRY(transaction.commit());
  return {};
}

Result<void> upsert_setting_rows(base::sqlite::Connection& conn, const Json& members) {
  auto stmt = TRY(conn.prepare_cached(kUpsertSql));
  for (const auto& [key, value] : members.get_ref<const Json::object_t&>()) {
    stmt->reset();
    TRY(stmt->bind_all(key, encode_setting_value(key, value)));
    TRY(stmt->run());
  }
  return {};
}

Result<std::optional<std::string>> get_setting(const DbPool& pool, std::string_view key) {
  auto lease = TRY(pool.acquire());
  auto row = TRY(entity::find_by_id<SettingRow>(*lease, std::string(key)));
  if (!row) return std::nullopt;
  return std::optional<std::string>(std::move(row->value));
}

Result<void> set_setting(const DbPool& pool, std::string_view key, std::string_view value) {
  auto lease = TRY(pool.acquire());
  TRY(lease->run(kUpsertSql, key, value));
  if (lease->changes() == 0) {
    return std::unexpected(
        CoreError::database(fmt::format("writing setting '{}' changed no row", key)));
  }
  return {};
}

}  // namespace tarsk::core
