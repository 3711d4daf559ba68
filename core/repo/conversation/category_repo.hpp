#pragma once

// Writing conversation categories (`conversation_categories`): create,
// update, collapse, reorder and delete. Reading them is `list_categories`
// (category_artifact_repo.hpp). Times are Unix seconds.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "core/db.hpp"
#include "core/error.hpp"
#include "core/types/conversation/category_artifact.hpp"

namespace tarsk::core {

template <typename T>
using ThreeState = std::optional<std::optional<T>>;

// snake_case keys; "name" required; the others absent or null store null.
struct CreateCategoryInput {
  std::string name;
  std::optional<std::string> icon_type;
  std::optional<std::string> icon_value;
  std::optional<std::string> system_prompt;
  std::optional<std::string> default_provider_id;
  std::optional<std::string> default_model_id;
  std::optional<double> default_temperature;
  std::optional<std::int64_t> default_max_tokens;
  std::optional<double> default_top_p;
  std::optional<double> default_frequency_penalty;

  static base::json::ReadResult<CreateCategoryInput> from_json(const nlohmann::ordered_json& v);
};

// snake_case keys; "name" absent or null keeps the name; for the others an
// absent key keeps the column (outer optional empty), null clears it.
struct UpdateCategoryInput {
  std::optional<std::string> name;
  ThreeState<std::string> icon_type;
  ThreeState<std::string> icon_value;
  ThreeState<std::string> system_prompt;
  ThreeState<std::string> default_provider_id;
  ThreeState<std::string> default_model_id;
  ThreeState<double> default_temperature;
  ThreeState<std::int64_t> default_max_tokens;
  ThreeState<double> default_top_p;
  ThreeState<double> default_frequency_penalty;

  static base::json::ReadResult<UpdateCategoryInput> from_json(const nlohmann::ordered_json& v);
};

// At the highest sort_order + 1 (0 for an empty table), collapsed; the read
// of the highest position and the insert are one transaction.
Result<ConversationCategory> create_category(const DbPool& pool, const CreateCategoryInput& input);

// Changes the given columns and updated_at (also for an empty input).
// NotFound "ConversationCategory {id}".
Result<ConversationCategory> update_category(const DbPool& pool, std::string_view id,
                                             const UpdateCategoryInput& input);

// NotFound "ConversationCategory {id}".
Result<void> set_category_collapsed(const DbPool& pool, std::string_view id, bool collapsed);

// ids[p] gets sort_order p, all with one updated_at; unknown ids change
// nothing but use up their position. Stops at the first failing write (the
// earlier ones stay).
Result<void> reorder_categories(const DbPool& pool, const std::vector<std::string>& ids);

// In one transaction: the category's active root conversations move to the
// top of the root list (pinned and unpinned apart, in their order within
// the category), every conversation of the category (archived and branch
// ones too, which keep their sort_order) leaves it, and the row goes.
// NotFound "ConversationCategory {id}"; when the rollback after a failure
// fails too, Validation "{error}; transaction rollback failed: {detail}".
Result<void> delete_category(const DbPool& pool, std::string_view id);

}  // namespace tarsk::core
