// The application settings record and the selection toolbar record: the
// keyed and positional readers, the row encoding of the settings table and
// the toolbar's upgrade and checks.
//
// Whatever the input: each reader gives a record or its error. A record
// that reads writes itself, in the interface's form and in the stored form,
// as JSON that reads back as the same record; stored row by row as the
// settings table keeps it, it loads back as the same record (a text that is
// not UTF-8, which only a row's raw text can give, is stored with U+FFFD in
// its bad bytes' place, and is stable from then on). A single row
// text under any key decodes into something the record reader takes or
// refuses cleanly.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "core/proxy.hpp"
#include "core/repo/settings_store.hpp"
#include "core/types/settings/app_settings.hpp"
#include "core/types/settings/selection_toolbar.hpp"
#include "core/types/settings/selection_toolbar_validation.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::settings_target {
namespace {

using namespace tarsk;
using base::json::Json;
using core::AppSettings;
using core::SelectionToolbarSettings;

// What the settings table holds for a record, read back the way a load does.
Json through_rows(const AppSettings& settings) {
  const Json stored = settings.to_stored_json();
  Json rows = Json::object();
  for (const auto& [key, value] : stored.items()) {
    const std::string text = core::encode_setting_value(key, value);
    rows[key] = core::decode_setting_value(key, text);
  }
  return rows;
}

void check_settings(const AppSettings& settings) {
  auto shown = AppSettings::from_json_map(settings.to_json());
  FUZZ_CHECK(shown.has_value());
  FUZZ_CHECK(*shown == settings);
  auto stored = AppSettings::from_json_map(settings.to_stored_json());
  FUZZ_CHECK(stored.has_value());
  FUZZ_CHECK(*stored == settings);
  auto loaded = AppSettings::from_json_map(through_rows(settings));
  FUZZ_CHECK(loaded.has_value());
  if (base::json::compact_strict(settings.to_stored_json())) {
    FUZZ_CHECK(*loaded == settings);
  } else {
    // A text that is not UTF-8 (only a row's raw text gives one) is stored
    // with U+FFFD in place of the bad bytes; from there it is stable.
    auto again = AppSettings::from_json_map(through_rows(*loaded));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *loaded);
  }
  (void)core::settings_proxy(settings);

  SelectionToolbarSettings toolbar = settings.selection_toolbar;
  (void)core::validate_selection_toolbar_settings(toolbar);
  core::normalize_selection_toolbar_settings(toolbar);
  (void)core::validate_selection_toolbar_settings(toolbar);
}

void check_toolbar(const Json& value) {
  auto raw = SelectionToolbarSettings::read_json(value);
  auto upgraded = SelectionToolbarSettings::from_json(value);
  FUZZ_CHECK(raw.has_value() == upgraded.has_value());
  if (!raw) return;
  auto again = SelectionToolbarSettings::read_json(raw->to_json());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *raw);
  auto stored = SelectionToolbarSettings::read_json(raw->to_stored_json());
  FUZZ_CHECK(stored.has_value());
  FUZZ_CHECK(*stored == *raw);
  // The upgrade is applied once: upgrading an upgraded record changes nothing.
  SelectionToolbarSettings twice = *upgraded;
  core::normalize_selection_toolbar_settings(twice);
  FUZZ_CHECK(twice == *upgraded);
  (void)core::validate_selection_toolbar_settings(*upgraded);
  for (const auto& tool : upgraded->tools) (void)core::toolbar_tool_id(tool);
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(settings)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  if (auto value = base::json::parse(text)) {
    auto settings = AppSettings::from_json_map(*value);
    if (settings) check_settings(*settings);
    if (value->is_array()) {
      auto sequence = AppSettings::from_sequence(*value);
      if (sequence) check_settings(*sequence);
    }
    check_toolbar(*value);
    if (value->is_object() && value->contains("selection_toolbar")) {
      check_toolbar(value->at("selection_toolbar"));
    }
  }

  // The input as one row of the settings table: the first byte picks the key.
  if (size > 0) {
    const std::string_view key = AppSettings::keys()[data[0] % AppSettings::kKeyCount];
    Json rows = Json::object();
    rows[std::string(key)] = core::decode_setting_value(key, text.substr(1));
    auto settings = AppSettings::from_json_map(rows);
    if (settings) check_settings(*settings);
  }
  return 0;
}

}  // namespace tarsk::fuzz::settings_target
