#pragma once

// A stored message of an external-agent thread as the interface receives it,
// and the check of its attachments.
//
// The attachments of such a message all name stored files: each has a stored
// file id, a `file_path` that resolves inside the documents root
// (core/stored_file_paths.hpp) and no inline `data`. A message that breaks
// this cannot be shown, so a listing that holds it fails as a whole.
//
// `build_acp_message_view` is the one reader of a stored row for the prompt
// command (the two messages of a new turn) and the message listing.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/writer.hpp"
#include "core/entity/acp_messages.hpp"
#include "core/error.hpp"
#include "core/types/attachment.hpp"

namespace tarsk::core {

struct AcpMessageView {
  std::string id;
  std::string thread_id;
  std::string role;
  std::string content;
  std::optional<std::string> status;
  std::vector<Attachment> attachments;
  std::optional<std::string> meta_json;  // not parsed
  std::string created_at;

  bool operator==(const AcpMessageView&) const = default;
};

// {"id", "thread_id", "role", "content", "status" (or null), "attachments"
// (objects without "data"), "meta_json" (text or null), "created_at"}.
nlohmann::ordered_json acp_message_view_json(const AcpMessageView& view);
// The same object written as compact text (the bytes `compact` gives for
// acp_message_view_json), without building the tree.
void write_acp_message_view_json(const AcpMessageView& view, base::json::JsonTextWriter& out);

// Checks parsed attachments in order and stops at the first failure
// (Validation, `{id}` the message id):
//   "ACP message {id} attachment metadata contains inline data"
//   "ACP message {id} attachment has no stored file id"
//   "ACP message {id} attachment path is invalid: {resolver's display text}"
Result<void> check_acp_message_attachments(std::string_view message_id,
                                           const std::vector<Attachment>& attachments,
                                           const std::filesystem::path& documents_root);

// The attachments of a stored message: none without a text; otherwise the
// JSON array read (Validation "Invalid ACP message {id} attachments JSON:
// {error}") and checked against the current documents root (resolved only
// when there is a text; its failure is returned).
Result<std::vector<Attachment>> parse_acp_message_attachments(
    std::string_view message_id, const std::optional<std::string>& attachments_json);

// The row with its attachments read in place of `attachments_json`; the
// attachment error when they do not read or check.
Result<AcpMessageView> build_acp_message_view(AcpMessageRow row);

}  // namespace tarsk::core
