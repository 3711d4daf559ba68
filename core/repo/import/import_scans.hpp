#pragma once

// What an import would bring, told beforehand: each scan reads its source
// with the reader its import uses, applies the import's filters and
// duplicate rules against the live database, and writes nothing.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"
#include "core/repo/import/import_rules.hpp"

namespace tarsk::core {

struct ChatGptScanReport {
  std::uint32_t conversation_count = 0;
  std::uint32_t message_count = 0;
  std::uint32_t skipped_empty_conversation_count = 0;
  std::uint32_t duplicate_conversation_count = 0;
  std::vector<ImportWarning> warnings;
};

struct KelivoScanReport {
  std::uint32_t conversation_count = 0;
  std::uint32_t message_count = 0;
  std::uint32_t file_count = 0;
  std::uint32_t importable_provider_count = 0;
  std::uint32_t skipped_empty_topic_count = 0;
  std::uint32_t duplicate_conversation_count = 0;
  std::vector<ImportWarning> warnings;
};

struct CherryScanReport {
  std::uint32_t conversation_count = 0;
  std::uint32_t message_count = 0;
  std::uint32_t file_count = 0;
  std::uint32_t importable_provider_count = 0;
  std::uint32_t importable_role_count = 0;
  std::uint32_t skipped_empty_topic_count = 0;
  std::uint32_t skipped_empty_assistant_count = 0;
  std::uint32_t duplicate_conversation_count = 0;
  std::uint32_t duplicate_role_count = 0;
  std::vector<ImportWarning> warnings;
};

// The reader's errors, then database errors of the duplicate look-ups.
Result<ChatGptScanReport> scan_chatgpt_import(base::sqlite::Connection& conn,
                                              const std::filesystem::path& path);
Result<KelivoScanReport> scan_kelivo_import(base::sqlite::Connection& conn,
                                            const std::filesystem::path& path);
Result<CherryScanReport> scan_cherry_studio_import(base::sqlite::Connection& conn,
                                                   const std::filesystem::path& path);

// The camelCase objects, counts in the order the interface reads them,
// then "warnings".
nlohmann::ordered_json scan_report_to_json(const ChatGptScanReport& report);
nlohmann::ordered_json scan_report_to_json(const KelivoScanReport& report);
nlohmann::ordered_json scan_report_to_json(const CherryScanReport& report);

}  // namespace tarsk::core
