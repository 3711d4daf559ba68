/*
 * Reads categories and artifacts through the entity layer and converts each row to its core type,
 * moving the row's contents into the result. A failed query goes back to the caller through TRY.
 */
#include "core/repo/conversation/category_artifact_repo.hpp"

#include <string>

#include "base/result.hpp"
#include "core/entity/category_artifact_conversion.hpp"

namespace tarsk::core {

Result<std::vector<ConversationCategory>> list_categories(base::sqlite::Connection& conn) {
  auto rows = TRY(entity::find<ConversationCategoryRow>()
                      .order_by(entity::col(&ConversationCategoryRow::sort_order) + " ASC")
                      .all(conn));
  std::vector<ConversationCategory> categories;
  categories.reserve(rows.size());
  for (auto& row : rows) categories.push_back(category_from_model(std::move(row)));
  return categories;
}

Result<Artifact> get_artifact(base::sqlite::Connection& conn, std::string_view id) {
  auto row = TRY(entity::find_by_id<ArtifactRow>(conn, std::string(id)));
  // A missing row is a successful query with an empty result, so it has to become an error here.
  if (!row) return std::unexpected(CoreError::not_found("Artifact " + std::string(id)));
  return artifact_from_model(std::move(*row));
}

}  // namespace tarsk::core
