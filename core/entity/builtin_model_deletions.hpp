#pragma once

#include <cstdint>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// A preset model of a built-in provider template that the user removed,
// keyed by (`builtin_id`, `model_id`).
struct BuiltinModelDeletionRow {
  std::string builtin_id;
  std::string model_id;
  std::int64_t deleted_at = 0;
};

template <>
struct entity::EntityDef<BuiltinModelDeletionRow> {
  static constexpr std::string_view table = "builtin_model_deletions";
  static constexpr std::size_t key_columns = 2;
  static constexpr auto columns =
      std::tuple{column("builtin_id", &BuiltinModelDeletionRow::builtin_id),
                 column("model_id", &BuiltinModelDeletionRow::model_id),
                 column("deleted_at", &BuiltinModelDeletionRow::deleted_at)};
};

}  // namespace tarsk::core
