#include "core/repo/import/import_media.hpp"

#include "core/repo/media/inline_media_migration.hpp"

namespace tarsk::core {

Result<InlineMediaBeforeList> inline_media_candidates(base::sqlite::Connection& conn) {
  auto ids = find_inline_media_candidates(conn);
  if (!ids) return std::unexpected(ids.error());
  return InlineMediaBeforeList(std::make_move_iterator(ids->begin()),
                               std::make_move_iterator(ids->end()));
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> import_media(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    const InlineMediaBeforeList& before) {
  auto listed = find_inline_media_candidates(conn);
  if (!listed) return std::unexpected(listed.error().display());
  std::vector<std::string> added;
  for (std::string& id : *listed) {
    if (!before.contains(id)) added.push_back(std::move(id));
  }
  if (added.empty()) return std::vector<std::pair<std::string, std::string>>{};
  auto report = migrate_historical_inline_media(conn, documents_root, added);
  if (!report) return std::unexpected(report.error().display());
  return std::move(report->failures);
}

void import_media_into_warnings(base::sqlite::Connection& conn,
                                const std::filesystem::path& documents_root,
                                const InlineMediaBeforeList& before,
                                std::vector<ImportWarning>& warnings) {
  constexpr std::string_view kCode = "inline_media_materialization_failed";
  auto failures = import_media(conn, documents_root, before);
  if (!failures) {
    warnings.push_back({std::string(kCode), failures.error(), std::nullopt});
    return;
  }
  for (auto& [id, text] : *failures) warnings.push_back({std::string(kCode), text, id});
}

}  // namespace tarsk::core
