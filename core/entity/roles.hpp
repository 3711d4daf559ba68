/*
 * Ties the roles table to a struct through an EntityDef specialization, the same pattern the other
 * row types use. Values travel as stored: the JSON columns are plain strings here, and whoever
 * reads or writes them does the parsing and the encoding.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One assistant role. The list columns hold JSON arrays of strings; times
// are Unix seconds.
struct RoleRow {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string system_prompt;
  std::optional<std::string> opening_message;
  std::string opening_questions_json;  // legacy: the question contents
  // {"version": 2, "items": [{"title": ..., "content": ...}, ...]}
  std::optional<std::string> opening_questions_v2_json;
  std::string tags_json;
  std::optional<std::string> avatar;
  std::optional<std::string> avatar_type;
  std::optional<std::string> avatar_value;
  // Optional because 0.0 is a usable temperature: a role that sets none must stay distinguishable
  // from one that asks for zero.
  std::optional<double> temperature;
  std::optional<double> top_p;
  // Not optional, so a role with nothing enabled needs the text "[]". A default-constructed row
  // holds empty text, which is not a JSON array, so fill the list columns before writing the whole
  // row.
  std::string enabled_mcp_server_ids_json;
  std::string enabled_skill_names_json;
  std::string enabled_knowledge_base_ids_json;
  std::string enabled_memory_namespace_ids_json;
  // "local" (column default), "velmora", "qandor-zh" or "cherry_studio".
  std::string source_kind;
  std::optional<std::string> source_ref;  // "{source kind}://{entry}"
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

template <>
struct entity::EntityDef<RoleRow> {
  static constexpr std::string_view table = "roles";
  static constexpr std::size_t key_columns = 1;
  // The strings must match the table's column names exactly; the compiler checks the member
  // pointers but not the names.
  static constexpr auto columns = std::tuple{
      column("id", &RoleRow::id),
      column("name", &RoleRow::name),
      column("description", &RoleRow::description),
      column("system_prompt", &RoleRow::system_prompt),
      column("opening_message", &RoleRow::opening_message),
      column("opening_questions_json", &RoleRow::opening_questions_json),
      column("opening_questions_v2_json", &RoleRow::opening_questions_v2_json),
      column("tags_json", &RoleRow::tags_json),
      column("avatar", &RoleRow::avatar),
      column("avatar_type", &RoleRow::avatar_type),
      column("avatar_value", &RoleRow::avatar_value),
      column("temperature", &RoleRow::temperature),
      column("top_p", &RoleRow::top_p),
      column("enabled_mcp_server_ids_json", &RoleRow::enabled_mcp_server_ids_json),
      column("enabled_skill_names_json", &RoleRow::enabled_skill_names_json),
      column("enabled_knowledge_base_ids_json", &RoleRow::enabled_knowledge_base_ids_json),
      column("enabled_memory_namespace_ids_json", &RoleRow::enabled_memory_namespace_ids_json),
      column("source_kind", &RoleRow::source_kind),
      column("source_ref", &RoleRow::source_ref),
      column("created_at", &RoleRow::created_at),
      column("updated_at", &RoleRow::updated_at)};
};

}  // namespace tarsk::core
