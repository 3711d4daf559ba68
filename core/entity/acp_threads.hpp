#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// A conversation with one external agent inside a project. Timestamps are
// UTC text, "%Y-%m-%d %H:%M:%S".
struct AcpThreadRow {
  std::string id;
  std::string project_id;
  std::string agent_id;
  std::string title;
  // The agent's session id, kept so that the session can be resumed.
  std::optional<std::string> acp_session_id;
  std::string runtime_status;  // one of acp_thread_status
  std::optional<std::string> mode_id;
  std::int32_t is_pinned = 0;  // flag: non-zero is true
  std::int32_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
};

namespace acp_thread_status {
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kError = "error";
}  // namespace acp_thread_status

template <>
struct entity::EntityDef<AcpThreadRow> {
  static constexpr std::string_view table = "acp_threads";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("id", &AcpThreadRow::id),
                 column("project_id", &AcpThreadRow::project_id),
                 column("agent_id", &AcpThreadRow::agent_id),
                 column("title", &AcpThreadRow::title),
                 column("acp_session_id", &AcpThreadRow::acp_session_id),
                 column("runtime_status", &AcpThreadRow::runtime_status),
                 column("mode_id", &AcpThreadRow::mode_id),
                 column("is_pinned", &AcpThreadRow::is_pinned),
                 column("sort_order", &AcpThreadRow::sort_order),
                 column("created_at", &AcpThreadRow::created_at),
                 column("updated_at", &AcpThreadRow::updated_at)};
};

}  // namespace tarsk::core
