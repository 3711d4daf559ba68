#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One finished import of another chat client's history. `created_at` is UTC
// text, "%Y-%m-%d %H:%M:%S".
struct ImportJobRow {
  std::string id;
  std::string source_type;  // one of import_source_type
  std::string status;       // import_job_status::kSuccess
  // The import's summary: its counters, then "warnings".
  std::optional<std::string> summary_json;
  // The summary's "skippedDuplicateConversationCount".
  std::int32_t conflict_count = 0;
  std::string created_at;
};

namespace import_source_type {
inline constexpr std::string_view kChatgptExport = "chatgpt_export";
inline constexpr std::string_view kCherryStudio = "cherry_studio";
inline constexpr std::string_view kKelivo = "kelivo";
}  // namespace import_source_type

namespace import_job_status {
inline constexpr std::string_view kSuccess = "success";
}  // namespace import_job_status

template <>
struct entity::EntityDef<ImportJobRow> {
  static constexpr std::string_view table = "import_jobs";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("id", &ImportJobRow::id),
                 column("source_type", &ImportJobRow::source_type),
                 column("status", &ImportJobRow::status),
                 column("summary_json", &ImportJobRow::summary_json),
                 column("conflict_count", &ImportJobRow::conflict_count),
                 column("created_at", &ImportJobRow::created_at)};
};

}  // namespace tarsk::core
