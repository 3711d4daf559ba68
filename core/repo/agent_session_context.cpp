#include "core/repo/agent_session_context.hpp"

#include "base/result.hpp"

namespace tarsk::core {

Result<void> reset_agent_session_context(base::sqlite::Connection& conn,
                                         std::string_view conversation_id) {
  TRY(
      conn.run("UPDATE agent_sessions SET sdk_context_json = NULL, sdk_context_backup_json = NULL "
               "WHERE conversation_id = ?1",
               conversation_id));
  return {};
}

}  // namespace tarsk::core
