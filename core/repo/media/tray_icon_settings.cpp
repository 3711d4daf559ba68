/*
 * Loads the two tray icon rows by key and writes setting rows as raw JSON text. Both loaders go
 * through read_row, which keeps a missing row apart from a bad value: the first is an empty
 * optional, the second a Validation error with the caller's prefix.
 */
#include "core/repo/media/tray_icon_settings.hpp"

#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/result.hpp"
#include "core/entity/settings.hpp"

namespace tarsk::core {

namespace {

// The row's value parsed as JSON and read by `read`, or Validation with
// `what` and the reader's message.
template <typename Read>
auto read_row(base::sqlite::Connection& conn, std::string_view key, std::string_view what,
              Read&& read)
    -> Result<
        std::optional<typename std::invoke_result_t<Read, const base::json::Json&>::value_type>> {
  auto row = TRY(entity::find_by_id<SettingRow>(conn, std::string(key)));
  if (!row) return std::nullopt;
  const auto invalid = [&](const base::json::ReadError& error) {
    return std::unexpected(CoreError::validation(std::string(what) + error.message));
  };
  auto value = base::json::parse(row->value);
  if (!value) return invalid(value.error());
  // With read_optional_string the result is an optional inside an optional: the outer one is empty
  // without a row, the inner one for JSON null.
  auto read_value = read(*value);
  if (!read_value) return invalid(read_value.error());
  return std::move(*read_value);
}

}  // namespace

Result<std::optional<std::string>> load_tray_icon_settings(base::sqlite::Connection& conn) {
  auto id =
      TRY(read_row(conn, kTrayIconFileIdKey, "Invalid tray icon reference: ",
                   [](const base::json::Json& v) { return base::json::read_optional_string(v); }));
  // A missing row and a JSON null both end as "no id".
  if (!id) return std::optional<std::string>();
  return std::move(*id);
}

Result<bool> load_tray_icon_app_scope(base::sqlite::Connection& conn) {
  auto scope = TRY(read_row(conn, kTrayIconAppScopeKey, "Invalid tray icon app scope: ",
                            [](const base::json::Json& v) { return base::json::read_bool(v); }));
  // The default covers only a missing row; a stored null has already failed in read_bool.
  return scope.value_or(false);
}

Result<void> write_setting_row(base::sqlite::Connection& conn, std::string_view key,
                               std::string_view json_value) {
  // The text is stored without being parsed, so malformed JSON shows up only at the next load.
  return conn.run(R"(INSERT INTO "settings" ("key", "value") VALUES (?1, ?2) )"
                  R"(ON CONFLICT ("key") DO UPDATE SET "value" = excluded."value")",
                  key, json_value);
}

}  // namespace tarsk::core
