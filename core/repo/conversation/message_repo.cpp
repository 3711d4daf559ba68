/*
 * Reads and writes the rows of `messages` and the summaries and message count of a conversation,
 * handing rows out as Message records. A typed change loads a MessageRow, stages new values in an
 * entity::Active and writes it; create and update then read the row back through load_message_row,
 * so callers get what was stored. Simpler changes are single SQL statements whose effect is read
 * from conn.changes(), which has to happen before the connection writes anything else. Deleting,
 * creating and the per-reply recovery group their steps in an immediate transaction and send a
 * failed step through roll_back. A new reply version needs deactivate_reply_versions before
 * create_message, since the insert is active at once.
 */
#include "core/repo/conversation/message_repo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "core/entity/message_conversion.hpp"
#include "core/inline_media_stream.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/conversation/message_order.hpp"
#include "core/types/content_markers.hpp"

namespace tarsk::core {
namespace {

using Row = MessageRow;

CoreError message_not_found(std::string_view id) {
  return CoreError::not_found("Message " + std::string(id));
}

// Two kinds of failure stay apart here: a database error passes through TRY unchanged, while a
// lookup that worked but found nothing becomes NotFound.
Result<Row> load_message_row(base::sqlite::Connection& conn, std::string_view id) {
  auto row = TRY(entity::find_by_id<Row>(conn, std::string(id)));
  if (!row) return std::unexpected(message_not_found(id));
  return std::move(*row);
}

// The later of two versions by slot, then time, then id (byte order).
bool ranks_below(const Row& a, const Row& b) {
  return std::tie(a.version_index, a.created_at, a.id) <
         std::tie(b.version_index, b.created_at, b.id);
}

// Undoes the transaction and gives the error to return in its place. The step's error is passed on
// in both cases; a rollback that fails as well adds its own error, so neither is lost. The empty
// result stands for a rollback that worked.
CoreError roll_back(base::sqlite::Transaction& tx, const CoreError& step_error) {
  auto rolled_back = tx.rollback();
  if (rolled_back) return rollback_with_error(step_error, {});
  return rollback_with_error(step_error, std::unexpected(CoreError(rolled_back.error())));
}

// When the row is the active version of a reply, makes another version of
// the same user message active; then deletes the row. Gives the rows deleted.
Result<std::int64_t> promote_and_delete(base::sqlite::Connection& conn, const Row& row) {
  if (row.role == "assistant" && row.is_active == 1 && row.parent_message_id) {
    // The slot test keeps tool-call steps, stored with version_index -1, from being promoted as if
    // they were versions.
    auto siblings =
        TRY(entity::find<Row>()
                .where(entity::col(&Row::conversation_id) + " = ?", row.conversation_id)
                .where(entity::col(&Row::parent_message_id) + " = ?", *row.parent_message_id)
                .where(entity::col(&Row::role) + " = 'assistant'")
                .where(entity::col(&Row::version_index) + " >= 0")
                .all(conn));
    // The row itself is still in the table at this point. It has to leave the list before pointers
    // are taken, both so that it cannot be chosen again and because erasing later would invalidate
    // the candidates.
    std::erase_if(siblings, [&](const Row& sibling) { return sibling.id == row.id; });
    std::vector<const Row*> candidates;
    // Same-model versions win over higher slots of other models. Deleting a row of model A with A
    // in slots 0 and 2 and B in slot 3 promotes A's slot 2; with only B left, slot 3 is taken.
    if (row.model_id) {
      for (const auto& sibling : siblings) {
        if (sibling.model_id == row.model_id) candidates.push_back(&sibling);
      }
    }
    if (candidates.empty()) {
      for (const auto& sibling : siblings) candidates.push_back(&sibling);
    }
    if (!candidates.empty()) {
      const Row* chosen =
          *std::max_element(candidates.begin(), candidates.end(),
                            [](const Row* a, const Row* b) { return ranks_below(*a, *b); });
      auto promote = entity::Active<Row>::unchanged(*chosen);
      promote.set(&Row::is_active, 1);
      TRY(entity::update(conn, promote));
    }
  }
  return entity::delete_by_id<Row>(conn, row.id);
}

}  // namespace

Result<Message> get_message(base::sqlite::Connection& conn, std::string_view id) {
  return message_from_model(TRY(load_message_row(conn, id)));
}

Result<std::vector<Message>> list_active_messages(base::sqlite::Connection& conn,
                                                  std::string_view conversation_id) {
  auto rows =
      TRY(entity::find<Row>()
              .where(entity::col(&Row::conversation_id) + " = ?", std::string(conversation_id))
              .where(entity::col(&Row::is_active) + " = 1")
              .order_by(message_order_terms())
              .all(conn));
  return messages_from_models(std::move(rows));
}

// The parentheses hold the OR together beside the conversation condition. An inactive tool row
// with version_index -1 is listed, while an inactive assistant row with version_index 0 is not.
Result<std::vector<Message>> list_context_messages(base::sqlite::Connection& conn,
                                                   std::string_view conversation_id) {
  auto rows =
      TRY(entity::find<Row>()
              .where(entity::col(&Row::conversation_id) + " = ?", std::string(conversation_id))
              .where("(" + entity::col(&Row::is_active) + " = 1 OR (" +
                     entity::col(&Row::version_index) + " = -1 AND " + entity::col(&Row::role) +
                     " IN ('assistant', 'tool')))")
              .order_by(message_order_terms())
              .all(conn));
  return messages_from_models(std::move(rows));
}

Result<Message> create_message(base::sqlite::Connection& conn, std::string_view conversation_id,
                               MessageRole role, std::string_view content,
                               const std::vector<Attachment>& attachments,
                               std::optional<std::string_view> parent_message_id,
                               std::int32_t version_index) {
  const std::string id = new_uuid();
  // Whole seconds, so messages created within the same second share a stamp and their order rests
  // on the anchor and rowid.
  const std::int64_t created_at = base::time::now_unix_seconds();
  // Serializing comes before the transaction begins, so a failure here has nothing to undo.
  auto attachments_json = serialize_attachments(attachments);
  if (!attachments_json) {
    return std::unexpected(CoreError::validation("Failed to serialize message attachments: " +
                                                 attachments_json.error().message()));
  }

  // Inside the caller's transaction when there is one; otherwise our own.
  std::optional<base::sqlite::Transaction> tx;
  // SQLite transactions do not nest, hence the check. Beginning as immediate takes the write lock
  // now rather than at the insert.
  if (!conn.in_transaction()) tx.emplace(TRY(base::sqlite::Transaction::begin_immediate(conn)));

  entity::Active<Row> active;
  active.set(&Row::id, id)
      .set(&Row::conversation_id, std::string(conversation_id))
      .set(&Row::role, std::string(message_role_text(role)))
      .set(&Row::content, std::string(content))
      .set(&Row::attachments, std::move(*attachments_json))
      .set(&Row::created_at, created_at)
      .set(&Row::parent_message_id,
           parent_message_id ? std::optional<std::string>(std::string(*parent_message_id))
                             : std::nullopt)
      .set(&Row::version_index, version_index)
      .set(&Row::is_active, 1);
  // The lambda catches the early returns of TRY, so a failed insert or read-back arrives in
  // `message` and can still be rolled back below.
  auto message = [&]() -> Result<Message> {
    TRY(entity::insert(conn, active));
    return message_from_model(TRY(load_message_row(conn, id)));
  }();
  // Inside the caller's transaction the result is returned as it is, errors included; committing
  // or rolling back is then the caller's part.
  if (!tx) return message;
  if (!message) return std::unexpected(roll_back(*tx, message.error()));
  TRY(tx->commit());
  return message;
}

Result<Message> update_message_record(base::sqlite::Connection& conn, std::string_view id,
                                      std::string_view content) {
  auto active = entity::Active<Row>::unchanged(TRY(load_message_row(conn, id)));
  active.set(&Row::content, std::string(content));
  TRY(entity::update(conn, active));
  return message_from_model(TRY(load_message_row(conn, id)));
}

Result<std::vector<Message>> list_assistant_versions(base::sqlite::Connection& conn,
                                                     std::string_view conversation_id,
                                                     std::string_view parent_message_id) {
  auto versions =
      TRY(entity::find<Row>()
              .where(entity::col(&Row::role) + " = 'assistant'")
              .where(entity::col(&Row::conversation_id) + " = ?", std::string(conversation_id))
              .where(entity::col(&Row::parent_message_id) + " = ?", std::string(parent_message_id))
              .where(entity::col(&Row::version_index) + " >= 0")
              .order_by(entity::col(&Row::version_index) + " ASC")
              .order_by(entity::col(&Row::created_at) + " ASC")
              .order_by(entity::col(&Row::id) + " ASC")
              .all(conn));
  // With no versions there are no ids to look up, so the second query is skipped.
  if (versions.empty()) return std::vector<Message>();

  // Builds one placeholder per version, with the conversation id first among the values. Two
  // versions give "IN (?, ?)" and three values, bound at positions 1 to 3 because SQLite counts
  // parameters from 1.
  std::string placeholders;
  std::vector<base::sqlite::Value> values{std::string(conversation_id)};
  for (const auto& version : versions) {
    placeholders += placeholders.empty() ? "?" : ", ?";
    values.push_back(version.id);
  }
  auto stmt =
      TRY(conn.prepare("SELECT parent_message_id FROM messages WHERE conversation_id = ? "
                       "AND role = 'tool' AND parent_message_id IN (" +
                       placeholders + ")"));
  for (std::size_t i = 0; i < values.size(); ++i)
    TRY(stmt.bind(static_cast<int>(i + 1), values[i]));
  // Several tool rows may name the same parent; the set keeps each id once and makes the filter
  // below a plain lookup.
  std::set<std::string> tool_parents;
  while (TRY(stmt.step())) tool_parents.insert(TRY(stmt.get_text("parent_message_id")));

  std::erase_if(versions, [&](const Row& row) { return tool_parents.contains(row.id); });
  return messages_from_models(std::move(versions));
}

// Begins its own transaction without checking for an open one, so unlike create_message it must be
// called on a connection that holds none.
Result<void> delete_message_record(base::sqlite::Connection& conn, std::string_view id) {
  const Row row = TRY(load_message_row(conn, id));
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  auto deleted = promote_and_delete(conn, row);
  if (!deleted) return std::unexpected(roll_back(tx, deleted.error()));
  TRY(tx.commit());
  // Zero is possible because the row was read before the transaction began, and another connection
  // may have removed it in between.
  if (*deleted == 0) return std::unexpected(message_not_found(id));
  return {};
}

// With other messages at 100 and 105, a message stamped 103 moves to 105, while one stamped 105 or
// 107 stays and the result is false. When the conversation has no other message, MAX gives NULL,
// the comparison is not true and nothing is written.
Result<bool> raise_created_at_to_latest(base::sqlite::Connection& conn,
                                        std::string_view conversation_id, std::string_view id) {
  TRY(
      conn.run("UPDATE messages SET created_at = (SELECT MAX(created_at) FROM messages WHERE "
               "conversation_id = ?1 AND id <> ?2) WHERE id = ?2 AND created_at < (SELECT "
               "MAX(created_at) FROM messages WHERE conversation_id = ?1 AND id <> ?2)",
               conversation_id, id));
  return conn.changes() > 0;
}

// If the inner SELECT finds no `after_id` in the conversation, the UPDATE has no row to join and
// changes nothing. The same holds when `id` itself belongs to another conversation. Both values
// are copied in one statement, so they come from the same state of the anchor row.
Result<bool> place_message_after(base::sqlite::Connection& conn, std::string_view conversation_id,
                                 std::string_view id, std::string_view after_id) {
  TRY(conn.run(
      "UPDATE messages SET created_at = after.created_at, order_anchor = after.order_anchor FROM "
      "(SELECT created_at, order_anchor FROM messages WHERE id = ?3 AND conversation_id = ?1) AS "
      "after WHERE messages.id = ?2 AND messages.conversation_id = ?1",
      conversation_id, id, after_id));
  return conn.changes() > 0;
}

// The present status is not tested, so a finished reply is overwritten too. Once this has run,
// store_partial_reply_content answers `not_partial` for the row.
Result<std::uint64_t> store_message_error(base::sqlite::Connection& conn, std::string_view id,
                                          std::string_view content) {
  TRY(conn.run("UPDATE messages SET status = 'error', content = ?1 WHERE id = ?2", content, id));
  return static_cast<std::uint64_t>(conn.changes());
}

// Rows are matched by conversation and parent alone, whatever their role or slot. A new version of
// the same parent inserted before this call would be switched off with the rest.
Result<void> deactivate_reply_versions(base::sqlite::Connection& conn,
                                       std::string_view conversation_id,
                                       std::string_view parent_message_id) {
  TRY(conn.run(
      "UPDATE messages SET is_active = 0 WHERE conversation_id = ?1 AND parent_message_id = ?2",
      conversation_id, parent_message_id));
  return {};
}

Result<PartialReplyStore> store_partial_reply_content(base::sqlite::Connection& conn,
                                                      std::string_view id,
                                                      std::string_view content) {
  const auto wait = conn.busy_timeout();
  // A zero timeout makes SQLite report a busy database at once instead of retrying.
  TRY(conn.set_busy_timeout(std::chrono::milliseconds(0)));
  auto ran = conn.run("UPDATE messages SET content = ?1 WHERE id = ?2 AND status = 'partial'",
                      content, id);
  // The old wait is restored before the outcome is looked at, so the busy, error and success paths
  // all leave the connection with it.
  TRY(conn.set_busy_timeout(wait));
  if (!ran) {
    if (base::sqlite::is_busy(ran.error())) return PartialReplyStore::busy;
    return std::unexpected(CoreError(ran.error()));
  }
  // SQLite counts matched rows even if the text is the same, so storing identical content still
  // gives `stored`. An unknown id matches nothing and gives `not_partial`, like a finished reply.
  return conn.changes() > 0 ? PartialReplyStore::stored : PartialReplyStore::not_partial;
}

Result<MessagePosition> get_message_position(base::sqlite::Connection& conn, std::string_view id) {
  // The text is built once, on the first call, and reused for the cached statement. `rowid` and
  // the anchor expression get aliases because the columns are read by name below.
  static const std::string sql =
      "SELECT conversation_id, is_active, created_at, rowid AS row_id, " +
      message_order_anchor_sql() + " AS order_anchor FROM messages WHERE id = ?";
  auto stmt = TRY(conn.prepare_cached(sql));
  TRY(stmt->bind(1, id));
  if (!TRY(stmt->step())) return std::unexpected(message_not_found(id));
  MessagePosition position;
  position.conversation_id = TRY(stmt->get_text("conversation_id"));
  position.is_active = static_cast<std::int32_t>(TRY(stmt->get_int64("is_active")));
  position.created_at = TRY(stmt->get_int64("created_at"));
  position.row_id = TRY(stmt->get_int64("row_id"));
  position.anchor = TRY(stmt->get_int64("order_anchor"));
  return position;
}

namespace {

// The status and content of a reply left unfinished.
void mark_row_failed(entity::Active<Row>& active, std::string content,
                     std::string_view note = kStaleReplyNote) {
  // The search is for kStaleReplyNote whichever `note` was passed. Content that holds it keeps its
  // text and only the status changes.
  if (content.find(kStaleReplyNote) == std::string::npos) {
    content = mark_failed_pending_media(content);
    content += "\n\n";
    content += kStreamErrorMarker;
    content += "\n";
    content += note;
  }
  active.set(&Row::status, std::string(kMessageStatusError)).set(&Row::content, std::move(content));
}

Result<std::uint64_t> mark_failed_rows(base::sqlite::Connection& conn, std::vector<Row> rows) {
  std::uint64_t written = 0;
  for (auto& row : rows) {
    // The content is copied first because the row is moved into `active` on the next line.
    std::string content = row.content;
    auto active = entity::Active<Row>::unchanged(std::move(row));
    mark_row_failed(active, std::move(content));
    TRY(entity::update(conn, active));
    ++written;
  }
  return written;
}

}  // namespace

Result<std::uint64_t> mark_stale_partial_messages_failed(base::sqlite::Connection& conn) {
  // Every partial reply, not only the active ones: the inactive columns of a
  // multi-model run would otherwise stay "partial" for good and be sent as
  // history by the per-model selection.
  auto rows = TRY(entity::find<Row>()
                      .where(entity::col(&Row::role) + " = 'assistant'")
                      .where(entity::col(&Row::status) + " = 'partial'")
                      .all(conn));
  return mark_failed_rows(conn, std::move(rows));
}

Result<std::uint64_t> mark_stale_partial_messages_failed(
    base::sqlite::Connection& conn, std::span<const StaleReply> replies,
    std::span<const std::string> cut_off_conversations) {
  std::uint64_t written = 0;
  for (const auto& reply : replies) {
    auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
    // Read inside the transaction, so no other connection can change the status between this check
    // and the update.
    auto row = TRY(entity::find_by_id<Row>(conn, reply.id));
    if (!row || row->role != "assistant") continue;
    // A "partial" row is marked in any conversation, a "complete" one only if its conversation was
    // cut off, and a row with status "error" is skipped. An id listed twice is therefore marked
    // and counted once, since the first pass leaves it as "error".
    const bool cut_off_run = row->status == "complete" &&
                             std::find(cut_off_conversations.begin(), cut_off_conversations.end(),
                                       row->conversation_id) != cut_off_conversations.end();
    if (row->status != "partial" && !cut_off_run) continue;
    // Both copies are needed later, after the row has been moved from.
    const std::string conversation_id = row->conversation_id;
    std::string content = row->content;
    auto active = entity::Active<Row>::unchanged(std::move(*row));
    mark_row_failed(active, std::move(content),
                    reply.error.empty() ? kStaleReplyNote : std::string_view(reply.error));
    if (auto updated = entity::update(conn, active); !updated)
      return std::unexpected(roll_back(tx, CoreError(updated.error())));
    if (reply.uncounted) {
      if (auto counted = increment_message_count(conn, conversation_id); !counted)
        return std::unexpected(roll_back(tx, counted.error()));
    }
    // Each reply commits on its own, so a later failure returns an error but leaves the replies
    // already marked as they are.
    TRY(tx.commit());
    ++written;
  }
  return written;
}

Result<std::uint64_t> delete_conversation_summaries(base::sqlite::Connection& conn,
                                                    std::string_view conversation_id) {
  TRY(conn.run("DELETE FROM conversation_summaries WHERE conversation_id = ?1", conversation_id));
  return static_cast<std::uint64_t>(conn.changes());
}

// `count` replaces the stored value rather than adding to it. updated_at moves even when the count
// is the same, and the row still counts as changed.
Result<std::uint64_t> set_conversation_message_count(base::sqlite::Connection& conn,
                                                     std::string_view conversation_id,
                                                     std::int32_t count) {
  TRY(conn.run("UPDATE conversations SET message_count = ?1, updated_at = ?2 WHERE id = ?3",
               static_cast<std::int64_t>(count), base::time::now_unix_seconds(), conversation_id));
  return static_cast<std::uint64_t>(conn.changes());
}

// Looks the message up by id alone and compares the conversation afterwards, which is what lets
// the two NotFound texts differ.
Result<void> require_message_in_conversation(base::sqlite::Connection& conn,
                                             std::string_view conversation_id,
                                             std::string_view message_id) {
  auto found = TRY(conn.prepare("SELECT conversation_id FROM messages WHERE id = ?1"));
  TRY(found.bind(1, std::string(message_id)));
  if (!TRY(found.step())) return std::unexpected(message_not_found(message_id));
  if (TRY(found.get_text("conversation_id")) != conversation_id) {
    return std::unexpected(CoreError::not_found(
        fmt::format("Message {} in conversation {}", message_id, conversation_id)));
  }
  return {};
}

}  // namespace tarsk::core
