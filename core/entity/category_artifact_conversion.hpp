#pragma once

// The conversions of stored `conversation_categories` and `artifacts` rows
// into their records (core/types/conversation/category_artifact.hpp).

#include "core/entity/artifacts.hpp"
#include "core/entity/conversation_categories.hpp"
#include "core/types/conversation/category_artifact.hpp"

namespace tarsk::core {

// Non-zero `is_collapsed` / `pinned` read as true.
ConversationCategory category_from_model(ConversationCategoryRow row);
Artifact artifact_from_model(ArtifactRow row);

}  // namespace tarsk::core
