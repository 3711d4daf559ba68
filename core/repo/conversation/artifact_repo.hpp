#pragma once

// Writing and listing the artifacts of a conversation (`artifacts`). Kind,
// title, content and format are stored as given, unchecked; `kind` and the
// conversation are fixed at creation. `updated_at` is the UTC time of the
// last write in whole seconds ("%Y-%m-%d %H:%M:%S"), so text order is time
// order.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "core/db.hpp"
#include "core/error.hpp"
#include "core/types/conversation/category_artifact.hpp"

namespace tarsk::core {

// `input` of create_artifact: conversationId, kind, title, content and
// format required; sourceMessageId (string or null) accepted and dropped.
struct CreateArtifactInput {
  std::string conversation_id;
  std::optional<std::string> source_message_id;
  std::string kind;
  std::string title;
  std::string content;
  std::string format;

  static base::json::ReadResult<CreateArtifactInput> from_json(const nlohmann::ordered_json& v);
};

// `input` of update_artifact: every key optional, null counting as absent.
struct UpdateArtifactInput {
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<std::string> format;
  std::optional<bool> pinned;

  static base::json::ReadResult<UpdateArtifactInput> from_json(const nlohmann::ordered_json& v);
};

// A new, unpinned artifact as stored. An unknown conversation is refused by
// the table's reference (a database error, nothing written).
Result<Artifact> create_artifact(const DbPool& pool, const CreateArtifactInput& input);

// The given values over the stored ones, and updated_at refreshed (also for
// an empty input); read and write in one transaction, so overlapping
// updates keep each other's fields. NotFound "Artifact {id}".
Result<Artifact> update_artifact(const DbPool& pool, std::string_view id,
                                 const UpdateArtifactInput& input);

// NotFound "Artifact {id}" when nothing was deleted.
Result<void> delete_artifact(const DbPool& pool, std::string_view id);

// The conversation's artifacts, most recently updated first; empty for an
// unknown conversation.
Result<std::vector<Artifact>> list_artifacts(const DbPool& pool, std::string_view conversation_id);

}  // namespace tarsk::core
