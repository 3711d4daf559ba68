#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// Per-program settings stored by the gateway commands; the lists are JSON
// arrays of ids kept as text.
struct ProgramPolicyRow {
  std::string id;
  std::string program_name;
  std::string allowed_provider_ids_json;
  std::string allowed_model_ids_json;
  std::optional<std::string> default_provider_id;
  std::optional<std::string> default_model_id;
  std::optional<std::int64_t> rate_limit_per_minute;
};

template <>
struct entity::EntityDef<ProgramPolicyRow> {
  static constexpr std::string_view table = "program_policies";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("id", &ProgramPolicyRow::id),
                 column("program_name", &ProgramPolicyRow::program_name),
                 column("allowed_provider_ids_json", &ProgramPolicyRow::allowed_provider_ids_json),
                 column("allowed_model_ids_json", &ProgramPolicyRow::allowed_model_ids_json),
                 column("default_provider_id", &ProgramPolicyRow::default_provider_id),
                 column("default_model_id", &ProgramPolicyRow::default_model_id),
                 column("rate_limit_per_minute", &ProgramPolicyRow::rate_limit_per_minute)};
};

}  // namespace tarsk::core
