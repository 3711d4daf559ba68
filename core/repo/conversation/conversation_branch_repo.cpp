/*
 * Records fork points of a conversation, lists them and renders one as JSON. A fork checks its
 * message, counts the conversation's existing branches and inserts a row with that count as its
 * index, all under one write lock taken at the start. Listing is a single query and needs no
 * transaction.
 */
#include "core/repo/conversation/conversation_branch_repo.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "core/repo/conversation/message_repo.hpp"

namespace tarsk::core {
namespace {

using BranchRow = ConversationBranchRow;

}  // namespace

nlohmann::ordered_json conversation_branch_to_json(const BranchRow& row) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = row.id;
  out["conversationId"] = row.conversation_id;
  out["parentMessageId"] = row.parent_message_id;
  out["branchLabel"] = row.branch_label;
  out["branchIndex"] = row.branch_index;
  // The stored text is passed on as a string and not parsed into nested JSON; without a value the
  // key stays, holding null.
  out["comparedMessageIdsJson"] = base::json::optional_json(row.compared_message_ids_json);
  out["createdAt"] = row.created_at;
  return out;
}

Result<std::vector<BranchRow>> list_branches(const DbPool& pool, std::string_view conversation_id) {
  auto conn = TRY(pool.acquire());
  return entity::find<BranchRow>()
      .where(entity::col(&BranchRow::conversation_id) + " = ?", std::string(conversation_id))
      .order_by(entity::col(&BranchRow::branch_index) + " ASC")
      .all(*conn);
}

Result<BranchRow> fork_conversation(const DbPool& pool, std::string_view conversation_id,
                                    std::string_view message_id) {
  auto conn = TRY(pool.acquire());
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(*conn));
  // Runs before the count and the insert, so a message from another conversation ends the fork
  // with nothing written.
  TRY(require_message_in_conversation(*conn, conversation_id, message_id));
  auto count =
      TRY(conn->prepare("SELECT COUNT(*) AS n FROM conversation_branches "
                        "WHERE conversation_id = ?1"));
  TRY(count.bind(1, std::string(conversation_id)));
  // COUNT yields a row even when nothing matches, so a first fork reads 0 and gets index 0; with
  // two earlier forks the next index is 2.
  TRY(count.step());
  const std::int64_t earlier = TRY(count.get_int64("n"));
  BranchRow row;
  row.id = new_uuid();
  row.conversation_id = std::string(conversation_id);
  row.parent_message_id = std::string(message_id);
  row.branch_label = "Branch";
  row.branch_index = static_cast<std::int32_t>(earlier);
  // This column holds formatted UTC text, not a number of seconds.
  row.created_at = base::time::format_sqlite_utc(base::time::now_unix_seconds());
  auto stored = TRY(entity::insert(*conn, entity::Active<BranchRow>::unchanged(row).set_all()));
  TRY(tx.commit());
  return stored;
}

}  // namespace tarsk::core
