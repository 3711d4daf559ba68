#pragma once

// The transcript of an external-agent thread and the end of a prompt turn.
//
// A turn adds the user's message ("done") and an empty assistant reply
// ("streaming"); the turn worker finishes the reply with
// `persist_turn_result`. Replies that can no longer finish are marked by
// `finalize_streaming_messages` (core/repo/agent_session_recovery.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/entity/acp_messages.hpp"
#include "core/error.hpp"
#include "core/types/attachment.hpp"

namespace tarsk::core {

// A new row with a new id and `created_at` now, the values as given; the
// thread is not checked.
Result<AcpMessageRow> insert_acp_message(base::sqlite::Connection& conn, std::string_view thread_id,
                                         std::string_view role, std::string_view content,
                                         std::optional<std::string> status,
                                         std::optional<std::string> attachments_json,
                                         std::optional<std::string> meta_json);

// The JSON array text of the turn's attachments; Validation "Failed to
// serialize ACP prompt attachments: {error}".
Result<std::string> serialize_prompt_attachments(const std::vector<Attachment>& attachments);

// Whether the thread has an assistant reply still "streaming".
Result<bool> has_streaming_assistant_message(base::sqlite::Connection& conn,
                                             std::string_view thread_id);

// The thread's messages by `created_at`, rows of one second in the order they
// were inserted (a user message before its reply).
Result<std::vector<AcpMessageRow>> list_thread_messages(base::sqlite::Connection& conn,
                                                        std::string_view thread_id);

// The end of a turn, in one transaction: the reply gets its content, status
// and (when given) meta; the thread gets `thread_status` ("running" while
// another reply still streams), the session id when given, and `updated_at`
// now. Errors: NotFound "ACP message {id}"; Validation "ACP message {id} does
// not belong to thread {thread}"; NotFound "ACP thread {id}".
Result<void> persist_turn_result(base::sqlite::Connection& conn, std::string_view thread_id,
                                 std::string_view message_id, std::string_view content,
                                 std::string_view message_status, std::string_view thread_status,
                                 std::optional<std::string> meta_json,
                                 std::optional<std::string> acp_session_id);

}  // namespace tarsk::core
