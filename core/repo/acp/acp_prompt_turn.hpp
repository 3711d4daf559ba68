#pragma once

// The rows of a prompt turn before it reaches the agent, and their undoing
// when it never does.
//
// `begin_prompt_turn`, under the stored-file lock and in one transaction:
// the thread is checked (NotFound "ACP thread {id}"; Validation "Cannot send
// another ACP prompt while one is running" when it is "running" or still has
// a streaming reply), the attachments become stored files, then the user
// message ("done"), the empty reply ("streaming") and the thread "running".
// Any failure rolls back and removes the files it created ("{error};
// physical rollback failed: {…}" when that fails too).
//
// `rollback_prompt_turn`, under the stored-file lock and in one
// transaction: the two messages of the turn (only the thread's own rows)
// are deleted, the thread goes back to "idle" ("running" while another reply
// streams; a thread deleted meanwhile is no error), the stored files nothing
// names any more are purged; after the commit their files are removed. It
// answers the failure text unchanged, or with "; ACP prompt rollback
// failed: {error}" appended.

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"
#include "core/repo/acp/acp_message_view.hpp"
#include "core/types/attachment.hpp"

namespace tarsk::core {

struct PromptTurnMessages {
  AcpMessageView user;
  AcpMessageView assistant;
};

Result<PromptTurnMessages> begin_prompt_turn(base::sqlite::Connection& conn,
                                             std::string_view thread_id, std::string_view prompt,
                                             std::span<const AttachmentInput> attachments);

std::string rollback_prompt_turn(base::sqlite::Connection& conn, std::string_view thread_id,
                                 std::string_view user_message_id,
                                 std::string_view assistant_message_id, std::string_view failure);

}  // namespace tarsk::core
