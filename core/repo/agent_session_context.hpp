#pragma once

// The agent engine's saved context of a conversation's agent session.

#include <string_view>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"

namespace tarsk::core {

// Forgets the saved engine context of the conversation's agent session and
// its backup (both columns NULL); nothing else of the row changes, not even
// updated_at. A conversation without a session is success. Database errors.
Result<void> reset_agent_session_context(base::sqlite::Connection& conn,
                                         std::string_view conversation_id);

}  // namespace tarsk::core
