#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// The id of the table's only row, which the schema upgrade seeds.
inline constexpr std::string_view kMemoryL1GlobalId = "global";

// The always-on memory note.
struct MemoryL1Row {
  std::string id;               // always "global"
  std::int32_t enabled = 0;     // column default 1
  std::string markdown;         // column default empty
  std::int64_t revision = 0;    // raised by 1 on every save
  std::int32_t sort_order = 0;  // column default 0
  // Text timestamp: "%Y-%m-%d %H:%M:%S" UTC for the seeded row, RFC 3339
  // UTC once the program saves. No column default.
  std::string updated_at;
};

template <>
struct entity::EntityDef<MemoryL1Row> {
  static constexpr std::string_view table = "memory_l1";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns = std::tuple{column("id", &MemoryL1Row::id),
                                             column("enabled", &MemoryL1Row::enabled),
                                             column("markdown", &MemoryL1Row::markdown),
                                             column("revision", &MemoryL1Row::revision),
                                             column("sort_order", &MemoryL1Row::sort_order),
                                             column("updated_at", &MemoryL1Row::updated_at)};
};

}  // namespace tarsk::core
