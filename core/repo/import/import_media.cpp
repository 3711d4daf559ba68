/*
 * Runs the inline-image migration on just the messages an import wrote. `import_media` narrows the
 * given ids to those that hold images, passes them to the migration and hands back its failures
 * per message. `import_media_into_warnings` turns either outcome into warnings, so trouble here
 * does not fail the import.
 */
#include "core/repo/import/import_media.hpp"

#include "core/repo/media/inline_media_migration.hpp"

namespace tarsk::core {

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> import_media(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::span<const std::string> message_ids) {
  if (message_ids.empty()) return std::vector<std::pair<std::string, std::string>>{};
  auto listed = find_inline_media_candidates_among(conn, message_ids);
  if (!listed) return std::unexpected(listed.error().display());
  // With no candidates the migration is not started at all.
  if (listed->empty()) return std::vector<std::pair<std::string, std::string>>{};
  auto report = migrate_historical_inline_media(conn, documents_root, *listed);
  if (!report) return std::unexpected(report.error().display());
  return std::move(report->failures);
}

void import_media_into_warnings(base::sqlite::Connection& conn,
                                const std::filesystem::path& documents_root,
                                std::span<const std::string> message_ids,
                                std::vector<ImportWarning>& warnings) {
  constexpr std::string_view kCode = "inline_media_materialization_failed";
  auto failures = import_media(conn, documents_root, message_ids);
  if (!failures) {
    warnings.push_back({std::string(kCode), failures.error(), std::nullopt});
    return;
  }
  // Each failed message gets its own warning, with the message id as source.
  for (auto& [id, text] : *failures) warnings.push_back({std::string(kCode), text, id});
}

}  // namespace tarsk::core
