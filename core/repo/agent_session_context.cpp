/*
 * Clears, sets aside and puts back a session's saved context inside SQLite, so the text never
 * passes through this code. Backup and restore look the session up first and then update it by its
 * id. A second backup without a restore in between loses the copy, since it moves the now NULL
 * context over it.
 */
#include "core/repo/agent_session_context.hpp"

#include "base/result.hpp"
#include "core/repo/agent/agent_session_repo.hpp"

namespace tarsk::core {

Result<void> reset_agent_session_context(base::sqlite::Connection& conn,
                                         std::string_view conversation_id) {
  TRY(
      conn.run("UPDATE agent_sessions SET sdk_context_json = NULL, sdk_context_backup_json = NULL "
               "WHERE conversation_id = ?1",
               conversation_id));
  return {};
}

Result<void> backup_and_clear_agent_context(base::sqlite::Connection& conn,
                                            std::string_view conversation_id) {
  auto session = TRY(find_agent_session(conn, conversation_id));
  if (!session) return {};
  // SQL evaluates both right-hand sides on the old row, so the backup gets the context that the
  // same statement clears.
  TRY(
      conn.run("UPDATE agent_sessions SET sdk_context_backup_json = sdk_context_json, "
               "sdk_context_json = NULL WHERE id = ?1",
               session->id));
  return {};
}

Result<void> restore_agent_context_from_backup(base::sqlite::Connection& conn,
                                               std::string_view conversation_id) {
  auto session = TRY(find_agent_session(conn, conversation_id));
  if (!session || !session->sdk_context_backup_json) return {};
  // The repeated NULL check covers a backup cleared since the lookup, which would otherwise wipe
  // the current context.
  TRY(conn.run(
      "UPDATE agent_sessions SET sdk_context_json = sdk_context_backup_json, "
      "sdk_context_backup_json = NULL WHERE id = ?1 AND sdk_context_backup_json IS NOT NULL",
      session->id));
  return {};
}

}  // namespace tarsk::core
