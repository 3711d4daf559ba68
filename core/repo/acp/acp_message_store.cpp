/*
 * Writes and reads the messages of an agent thread and closes a turn when its reply ends. A reply
 * row is inserted as "streaming" and later overwritten in place by the turn's result, which also
 * moves the thread out of "running". The thread's status therefore depends on which reply rows
 * still stream, so both are changed in one transaction and in a fixed order.
 */
#include "core/repo/acp/acp_message_store.hpp"

#include "base/result.hpp"
#include "base/sqlite/statement.hpp"
#include "base/sqlite/transaction.hpp"
#include "core/entity/acp_threads.hpp"
#include "core/repo/acp/acp_workspace_store.hpp"
#include "core/repo/conversation/conversation_repo.hpp"

namespace tarsk::core {

Result<AcpMessageRow> insert_acp_message(base::sqlite::Connection& conn, std::string_view thread_id,
                                         std::string_view role, std::string_view content,
                                         std::optional<std::string> status,
                                         std::optional<std::string> attachments_json,
                                         std::optional<std::string> meta_json) {
  entity::Active<AcpMessageRow> row;
  row.set(&AcpMessageRow::id, new_uuid())
      .set(&AcpMessageRow::thread_id, std::string(thread_id))
      .set(&AcpMessageRow::role, std::string(role))
      .set(&AcpMessageRow::content, std::string(content))
      .set(&AcpMessageRow::status, std::move(status))
      .set(&AcpMessageRow::attachments_json, std::move(attachments_json))
      .set(&AcpMessageRow::meta_json, std::move(meta_json))
      .set(&AcpMessageRow::created_at, now_timestamp_text());
  // The inserted row is handed back so that callers learn the id and timestamp generated here.
  return entity::insert(conn, row);
}

Result<std::string> serialize_prompt_attachments(const std::vector<Attachment>& attachments) {
  auto text = serialize_attachments(attachments);
  if (!text) {
    return std::unexpected(CoreError::validation("Failed to serialize ACP prompt attachments: " +
                                                 text.error().message()));
  }
  return std::move(*text);
}

Result<bool> has_streaming_assistant_message(base::sqlite::Connection& conn,
                                             std::string_view thread_id) {
  // EXISTS yields exactly one row, 0 or 1, so a single step is enough and an unknown thread simply
  // reads as false.
  auto stmt = TRY(conn.prepare(
      "SELECT EXISTS (SELECT 1 FROM acp_messages WHERE thread_id = ?1 AND role = 'assistant' AND "
      "status = 'streaming') AS streaming"));
  TRY(stmt.bind_all(thread_id));
  TRY(stmt.step());
  return TRY(stmt.get_int64("streaming")) != 0;
}

Result<std::vector<AcpMessageRow>> list_thread_messages(base::sqlite::Connection& conn,
                                                        std::string_view thread_id) {
  return entity::find<AcpMessageRow>()
      .where(entity::col(&AcpMessageRow::thread_id) + " = ?", std::string(thread_id))
      .order_by(entity::col(&AcpMessageRow::created_at) + " ASC")
      .order_by("acp_messages.rowid ASC")
      .all(conn);
}

namespace {

// Does the work of `persist_turn_result` and expects its open transaction: a failure halfway
// leaves earlier updates in place until the caller rolls back.
Result<void> persist_in_transaction(base::sqlite::Connection& conn, const std::string& thread_id,
                                    const std::string& message_id, std::string_view content,
                                    std::string_view message_status, std::string_view thread_status,
                                    const std::optional<std::string>& meta_json,
                                    const std::optional<std::string>& acp_session_id) {
  // The row is read first because an UPDATE with an unknown id would change nothing and still
  // succeed.
  const auto message = TRY(entity::find_by_id<AcpMessageRow>(conn, message_id));
  if (!message) return std::unexpected(CoreError::not_found("ACP message " + message_id));
  if (message->thread_id != thread_id) {
    return std::unexpected(CoreError::validation("ACP message " + message_id +
                                                 " does not belong to thread " + thread_id));
  }
  // COALESCE keeps the stored meta when none is given, so a call cannot clear it, while content
  // and status are overwritten regardless.
  TRY(conn.run(
      "UPDATE acp_messages SET content = ?1, status = ?2, meta_json = COALESCE(?3, meta_json) "
      "WHERE id = ?4",
      content, message_status, meta_json, message_id));
  // At this point the message is already updated, so a missing thread relies on the rollback to
  // restore it.
  if (!TRY(get_acp_thread(conn, thread_id))) {
    return std::unexpected(CoreError::not_found("ACP thread " + thread_id));
  }
  // Must follow the message update. Asked earlier, the query would count the very reply being
  // finished, and the thread would stay "running" after its last reply ended.
  const bool another_streaming = TRY(has_streaming_assistant_message(conn, thread_id));
  // With two streaming replies, finishing the first keeps the thread running whatever
  // `thread_status` says, and finishing the second applies it.
  TRY(conn.run(
      "UPDATE acp_threads SET runtime_status = ?1, acp_session_id = COALESCE(?2, acp_session_id), "
      "updated_at = ?3 WHERE id = ?4",
      another_streaming ? acp_thread_status::kRunning : thread_status, acp_session_id,
      now_timestamp_text(), thread_id));
  return {};
}

}  // namespace

Result<void> persist_turn_result(base::sqlite::Connection& conn, std::string_view thread_id,
                                 std::string_view message_id, std::string_view content,
                                 std::string_view message_status, std::string_view thread_status,
                                 std::optional<std::string> meta_json,
                                 std::optional<std::string> acp_session_id) {
  // Takes the write lock before the first read, so no other connection can change the message or
  // the set of streaming replies between the checks and the updates.
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  auto done = persist_in_transaction(conn, std::string(thread_id), std::string(message_id), content,
                                     message_status, thread_status, meta_json, acp_session_id);
  if (!done) return std::unexpected(rollback_with_error(done.error(), tx.rollback()));
  return tx.commit();
}

}  // namespace tarsk::core
