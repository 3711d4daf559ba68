#pragma once

// The inputs of role creation and role editing, and their readers. Both are
// JSON objects with snake_case keys matched exactly (case included); keys
// they do not list (`id`, `created_at`, camelCase spellings such as
// `systemPrompt`) are ignored; a repeated key or a value of the wrong JSON
// type is refused with the reader's message ("missing field `name`",
// "invalid type: integer `1`, expected a string", ...). Opening questions are
// read with `read_opening_questions` (role.hpp).

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/json/error.hpp"
#include "core/types/conversation/conversation.hpp"
#include "core/types/role/role.hpp"

namespace tarsk::core {

// A new role, as the interface sends it and as a marketplace install builds
// it. Nothing here is trimmed or checked yet: the repository does that.
//   required (absent or null refused): name, system_prompt,
//     opening_questions and tags (an empty array is fine);
//   optional texts and numbers: absent and null alike give no value;
//     integers are taken as the sampling values' floats;
//   the four binding lists: an empty list when the key is absent, null
//     refused.
struct CreateRoleInput {
  std::string name;
  std::optional<std::string> description;
  std::string system_prompt;
  std::optional<std::string> opening_message;
  std::vector<RoleOpeningQuestion> opening_questions;
  std::vector<std::string> tags;
  std::optional<std::string> avatar;
  std::optional<std::string> avatar_type;
  std::optional<std::string> avatar_value;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::vector<std::string> enabled_mcp_server_ids;
  std::vector<std::string> enabled_skill_names;
  std::vector<std::string> enabled_knowledge_base_ids;
  std::vector<std::string> enabled_memory_namespace_ids;
  // None: the repository stores "local".
  std::optional<std::string> source_kind;
  std::optional<std::string> source_ref;

  bool operator==(const CreateRoleInput&) const = default;
};

// An edit of a stored role; every key optional.
//   Keep or set (std::optional): absent and null keep the stored value.
//   Keep, clear or set (Tristate): absent keeps it, null clears the column,
//     a value sets it.
struct UpdateRoleInput {
  std::optional<std::string> name;
  Tristate<std::string> description;
  std::optional<std::string> system_prompt;
  Tristate<std::string> opening_message;
  std::optional<std::vector<RoleOpeningQuestion>> opening_questions;
  std::optional<std::vector<std::string>> tags;
  Tristate<std::string> avatar;
  Tristate<std::string> avatar_type;
  Tristate<std::string> avatar_value;
  Tristate<double> temperature;
  Tristate<double> top_p;
  std::optional<std::vector<std::string>> enabled_mcp_server_ids;
  std::optional<std::vector<std::string>> enabled_skill_names;
  std::optional<std::vector<std::string>> enabled_knowledge_base_ids;
  std::optional<std::vector<std::string>> enabled_memory_namespace_ids;

  bool operator==(const UpdateRoleInput&) const = default;
};

base::json::ReadResult<CreateRoleInput> read_create_role_input(const nlohmann::ordered_json& value);
base::json::ReadResult<UpdateRoleInput> read_update_role_input(const nlohmann::ordered_json& value);

}  // namespace tarsk::core
