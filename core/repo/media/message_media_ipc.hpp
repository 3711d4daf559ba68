#pragma once

// Messages as the interface receives them. The interface never gets inline
// image data: every message record a command returns passes through here
// first. Inline images of a stored message are moved into stored files (the
// stored row is rewritten); when that is impossible the interface gets a
// diagnostic placeholder instead, the stored text is left as it is, and the
// failure is recorded in `inline_media_failures`, tied to the digest of the
// content that failed, so that an unchanged message is not tried again.
//
// Errors here are final texts for the interface.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/entity/inline_media_failures.hpp"
#include "core/error.hpp"
#include "core/types/conversation/message.hpp"

namespace tarsk::core {

// The content shown in place of a message whose inline images could not be
// moved into stored files.
inline constexpr std::string_view kInlineMediaDiagnosticContent =
    "[内嵌图片迁移失败，消息原文已保留；请查看诊断记录]";

// Log target of the preparation's failures.
inline constexpr std::string_view kMessageCommandsLogTarget = "tarsk_lib::commands::messages";

// Where the documents root comes from; asked only when an image is to be
// stored.
using DocumentsRootSource = std::function<Result<std::filesystem::path>()>;

// Fails when inline image data ("data:image/", any ASCII case) remains in a
// text field — id, conversation_id, content, provider_id, model_id,
// thinking, parent_message_id, tool_calls_json, tool_call_id, status, in
// that order — or in an attachment (id, type, name, path, data):
//   "Message {id} cannot be returned over IPC: unresolved inline media
//    remains in {field}"
// with {field} the first such key or "attachments", and {id} "<unsafe-id>"
// when the id itself holds inline data.
std::expected<void, std::string> ensure_no_inline_media(const Message& message);

// The message with its content replaced by the diagnostic text, no
// attachments, and inline data masked in every other text field.
Message inline_media_diagnostic_placeholder(Message message);

// Logs the failure and records it for the message, hashed over
// `loaded_content`. A failure to record is logged and otherwise ignored.
void record_ipc_media_failure(base::sqlite::Connection& conn, const Message& message,
                              std::string_view loaded_content, std::string_view error);

// Prepares one message. A message without inline data is returned as it is,
// without touching the database. Otherwise, unless its current content
// already failed before (same digest: the placeholder at once), images
// written as Markdown images or HTML img elements are moved into stored
// files; occurrences only inside code are masked in the returned copy; any
// other failure gives the logged, recorded placeholder. Only a message that
// still holds inline data after all that fails the call (with the check's
// text).
std::expected<Message, std::string> materialize_message_media_for_ipc(
    base::sqlite::Connection& conn, const DocumentsRootSource& documents_root, Message message);
std::expected<Message, std::string> materialize_message_media_for_ipc(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root, Message message);

// Prepares the messages one after the other, in order. The first failure is
// the result; what earlier messages wrote stays written.
std::expected<std::vector<Message>, std::string> materialize_messages_for_ipc(
    base::sqlite::Connection& conn, const DocumentsRootSource& documents_root,
    std::vector<Message> messages);
std::expected<std::vector<Message>, std::string> materialize_messages_for_ipc(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::vector<Message> messages);

// The recorded failures, of one conversation's messages (every version) or
// of all, ordered by message id. Database errors.
Result<std::vector<InlineMediaFailureRow>> list_inline_media_diagnostics(
    base::sqlite::Connection& conn, const std::optional<std::string>& conversation_id);

}  // namespace tarsk::core
