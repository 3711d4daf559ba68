#pragma once

// The agent engine's saved context of a conversation's agent session and
// its one saved copy. These change only the two context columns; they copy
// the stored text unchanged and never parse it.

#include <string_view>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"

namespace tarsk::core {

// Forgets the saved engine context of the conversation's agent session and
// its backup (both columns NULL); nothing else of the row changes, not even
// updated_at. A conversation without a session is success. Database errors.
Result<void> reset_agent_session_context(base::sqlite::Connection& conn,
                                         std::string_view conversation_id);

// Moves the stored context into the backup and clears it (a NULL context
// makes the backup NULL too). A conversation without a session is success
// and nothing is created. Other columns, `updated_at` included, stay.
Result<void> backup_and_clear_agent_context(base::sqlite::Connection& conn,
                                            std::string_view conversation_id);

// Puts the backup back into the stored context and clears the backup. No
// session, or no backup: success without any change.
Result<void> restore_agent_context_from_backup(base::sqlite::Connection& conn,
                                               std::string_view conversation_id);

}  // namespace tarsk::core
