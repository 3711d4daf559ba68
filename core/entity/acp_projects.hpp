#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// A folder the user works in with external coding agents. Timestamps are
// UTC text, "%Y-%m-%d %H:%M:%S".
struct AcpProjectRow {
  std::string id;
  std::string name;
  std::string root_path;
  std::string kind;  // one of acp_project_kind
  std::int32_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_opened_at;
};

namespace acp_project_kind {
// A folder the user added.
inline constexpr std::string_view kProject = "project";
// The Recent draft: a fresh draft workspace waiting for its first thread.
inline constexpr std::string_view kRecentDraft = "recent_draft";
// A former Recent draft that a thread has adopted.
inline constexpr std::string_view kRecent = "recent";
}  // namespace acp_project_kind

template <>
struct entity::EntityDef<AcpProjectRow> {
  static constexpr std::string_view table = "acp_projects";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("id", &AcpProjectRow::id),
                 column("name", &AcpProjectRow::name),
                 column("root_path", &AcpProjectRow::root_path),
                 column("kind", &AcpProjectRow::kind),
                 column("sort_order", &AcpProjectRow::sort_order),
                 column("created_at", &AcpProjectRow::created_at),
                 column("updated_at", &AcpProjectRow::updated_at),
                 column("last_opened_at", &AcpProjectRow::last_opened_at)};
};

}  // namespace tarsk::core
