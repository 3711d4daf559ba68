#pragma once

// The reply versions of user messages (the version model is described in
// core/types/conversation/message.hpp): listing them, moving the active mark
// and deleting a user message with everything that answers it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"
#include "core/types/conversation/message.hpp"

namespace tarsk::core {

// For each distinct requested user message id, its versions in version
// order (an empty list when it has none), as list_assistant_versions gives
// them, in one query for all.
Result<std::map<std::string, std::vector<Message>>> list_message_versions_batch(
    base::sqlite::Connection& conn, std::string_view conversation_id,
    const std::vector<std::string>& parent_message_ids);

// The stamp of a new reply version: its first version's when there is one
// (`first_version`, the lowest slot listed), so that it sorts where that
// version does; else the current time, though never before the question it
// answers, whose stamp may lie ahead of the clock (a message sent within the
// second of the reply before it takes that reply's stamp).
std::int64_t new_version_created_at(std::optional<std::int64_t> first_version,
                                    std::int64_t question_created_at);

// The highest version slot taken under a user message: its assistant rows
// with a version_index of 0 or more (hidden tool steps never count); none
// when there is no such row.
Result<std::optional<std::int32_t>> highest_version_slot(base::sqlite::Connection& conn,
                                                         std::string_view conversation_id,
                                                         std::string_view parent_message_id);

// Makes `message_id` the active version of `parent_message_id` in one
// transaction: every row of the conversation under that parent goes
// inactive, the target active. The target is checked first, so a refused
// switch changes nothing. Errors: NotFound "Message {id}"; Validation
// "Message {id} is not a reply version of message {parent} in conversation
// {conversation}" for a row of another conversation or parent, a row that is
// not an assistant reply or a hidden row (negative version index).
Result<void> switch_message_version(base::sqlite::Connection& conn,
                                    std::string_view conversation_id,
                                    std::string_view parent_message_id,
                                    std::string_view message_id);

// Deletes the user message of the conversation, every row answering it and
// the tool results of its tool steps, and lowers the conversation's message
// count once for the user message and once per reply version (never below
// 0; hidden tool steps were never counted), all in one transaction; then
// reconciles the stored files those rows referenced. Holds the stored-file
// lock throughout (the caller holds the connection, not the lock). Texts:
//   "Message {id} not found" (no such row nor child in the conversation);
//   "User message {id} not found" (the row is a reply or a system message:
//   nothing deleted);
//   "Message {id} media references are invalid: {error}" (nothing deleted);
//   the display text of a database error (nothing deleted);
//   the reconciliation's texts (message_removal.hpp; the rows are gone).
std::expected<void, std::string> delete_message_group(base::sqlite::Connection& conn,
                                                      const std::filesystem::path& documents_root,
                                                      std::string_view conversation_id,
                                                      std::string_view user_message_id);

}  // namespace tarsk::core
