#include "core/repo/media/tray_icon_settings.hpp"

#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/result.hpp"
#include "core/entity/settings.hpp"

namespace tarsk::core {

Result<std::optional<std::string>> load_tray_icon_settings(base::sqlite::Connection& conn) {
  auto row = TRY(entity::find_by_id<SettingRow>(conn, std::string(kTrayIconFileIdKey)));
  if (!row) return std::optional<std::string>();
  const auto invalid = [](const base::json::ReadError& error) {
    return std::unexpected(CoreError::validation("Invalid tray icon reference: " + error.message));
  };
  auto value = base::json::parse(row->value);
  if (!value) return invalid(value.error());
  auto id = base::json::read_optional_string(*value);
  if (!id) return invalid(id.error());
  return std::move(*id);
}

}  // namespace tarsk::core
