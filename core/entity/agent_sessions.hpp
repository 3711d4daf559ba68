#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// The agent-mode state of one conversation. Timestamps are text,
// "%Y-%m-%d %H:%M:%S" UTC.
struct AgentSessionRow {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> cwd;
  // "default" (column default), "accept_edits" or "full_access"; any other
  // text counts as "default".
  std::string permission_mode;
  std::string runtime_status;  // "idle" (column default) or "running"
  std::optional<std::string> sdk_context_json;
  std::optional<std::string> sdk_context_backup_json;
  std::int32_t total_tokens = 0;  // column default 0
  double total_cost_usd = 0;      // column default 0
  std::string created_at;
  std::string updated_at;
};

template <>
struct entity::EntityDef<AgentSessionRow> {
  static constexpr std::string_view table = "agent_sessions";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("id", &AgentSessionRow::id),
                 column("conversation_id", &AgentSessionRow::conversation_id),
                 column("cwd", &AgentSessionRow::cwd),
                 column("permission_mode", &AgentSessionRow::permission_mode),
                 column("runtime_status", &AgentSessionRow::runtime_status),
                 column("sdk_context_json", &AgentSessionRow::sdk_context_json),
                 column("sdk_context_backup_json", &AgentSessionRow::sdk_context_backup_json),
                 column("total_tokens", &AgentSessionRow::total_tokens),
                 column("total_cost_usd", &AgentSessionRow::total_cost_usd),
                 column("created_at", &AgentSessionRow::created_at),
                 column("updated_at", &AgentSessionRow::updated_at)};
};

}  // namespace tarsk::core
