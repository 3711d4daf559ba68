#pragma once

// The settings store: the application settings record kept in the table
// `settings`, one row per key, and single-row access to the other keys that
// share the table (backup run states, encrypted secrets, per-server flags,
// column widths).
//
// Row encoding of a record key:
//   - a value of text kind (text and optional text) as its JSON string
//     literal, quotes included, so that a text that happens to read as JSON
//     ("123", "true", "null", "[1]") reads back as that text;
//   - an enumeration as its plain text form (raw_truncate), as the commands
//     that write single keys do;
//   - every other value as its compact JSON text (true, 8080, null, [..]).
// A row reads back as the JSON value its text holds, or as the text itself
// when it is not JSON. For a key of text kind, a row holding JSON other than
// a string is the plain text an earlier version wrote, and reads as that
// text; null is no value for an optional text and the text "null" for a
// required one.
//
// A load sees every save before it: the record a load reads is kept per
// pooled connection and given again only while the database is unchanged
// since (no commit by this connection or any other, as SQLite's data
// version tells at the start of the next load's read).

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/sqlite/connection.hpp"
#include "core/db.hpp"
#include "core/error.hpp"
#include "core/types/settings/app_settings.hpp"

namespace tarsk::core {

// Reads every row and builds the record; keys that are not record keys are
// skipped and record keys without a row take their defaults. A stored value
// that the record reader refuses fails the load with Validation
// "Invalid stored application settings: " and the reader's message. The
// selection toolbar settings come out upgraded
// (normalize_selection_toolbar_settings); the upgrade is not written back.
Result<AppSettings> load_settings(const DbPool& pool);
// The same record, shared: loads on a connection that find the database
// unchanged since the last load there give the very record that load gave.
Result<std::shared_ptr<const AppSettings>> load_shared_settings(const DbPool& pool);
// The gateway's entry point; the same operation.
Result<AppSettings> load_settings_for_gateway(const DbPool& pool);
// The stored settings, or `AppSettings::defaults()` when they cannot be read
// (the load error is dropped): for the calls to a provider's service, which
// go on with the defaults' proxy rather than fail.
AppSettings load_settings_or_default(const DbPool& pool);

// Writes the record's keys in one transaction: all rows or none. The four
// keys that their own commands write (the two side-by-side width modes,
// `tray_icon_file_id`, `use_tray_icon_as_app_icon`) are never written, nor is
// any key outside the record. `model_test_prompt` is stored trimmed, a blank
// one as no value; the record itself is not changed. Validation errors:
// "model test prompt exceeds 2000 characters",
// "default_compression_keep_last_n must be between 0 and 1000".
Result<void> store_settings(const DbPool& pool, const AppSettings& settings);

// The write loop of a save, for a connection with an open transaction: each
// member of the JSON object `members`, in order, encoded and inserted or, when
// its key has a row, written over it. Stops at the first database error.
Result<void> upsert_setting_rows(base::sqlite::Connection& conn, const base::json::Json& members);

// The stored text of one row, exactly as stored, or none without a row.
Result<std::optional<std::string>> get_setting(const DbPool& pool, std::string_view key);
// Writes one row holding `value` unchanged (inserted, or written over the
// existing row), outside any transaction.
Result<void> set_setting(const DbPool& pool, std::string_view key, std::string_view value);

// The row text of a value under `key` (see the encoding above).
std::string encode_setting_value(std::string_view key, const base::json::Json& value);
// The JSON value of a row's text under `key` (see the decoding above).
base::json::Json decode_setting_value(std::string_view key, std::string_view text);

}  // namespace tarsk::core
