#pragma once

#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One stored setting: its key and its value text.
struct SettingRow {
  std::string key;
  std::string value;
};

template <>
struct entity::EntityDef<SettingRow> {
  static constexpr std::string_view table = "settings";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("key", &SettingRow::key), column("value", &SettingRow::value)};
};

}  // namespace tarsk::core
