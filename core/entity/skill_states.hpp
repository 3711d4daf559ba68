#pragma once

#include <cstdint>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// The switch of one skill, kept only once the user has used it.
struct SkillStateRow {
  std::string name;
  std::int32_t enabled = 0;
  std::int64_t updated_at = 0;  // Unix seconds
};

template <>
struct entity::EntityDef<SkillStateRow> {
  static constexpr std::string_view table = "skill_states";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("name", &SkillStateRow::name), column("enabled", &SkillStateRow::enabled),
                 column("updated_at", &SkillStateRow::updated_at)};
};

}  // namespace tarsk::core
