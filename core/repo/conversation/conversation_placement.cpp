/*
 * Creates conversations and changes their position or state, with each operation holding one
 * pooled connection and one immediate transaction. The three switches share a frame that loads the
 * row, hands it to a lambda and reads the result back, while creation and reordering open their
 * own transaction. All of them run their writes through one helper that commits or rolls back.
 * Sort orders come from the repository functions, which expect the transaction to be open already.
 */
#include "core/repo/conversation/conversation_placement.hpp"

#include <limits>
#include <unordered_set>

#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "core/entity/conversations.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/provider/provider_listing.hpp"

namespace tarsk::core {
namespace {

using base::sqlite::Connection;
using base::sqlite::Transaction;

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Runs `steps` inside `tx`; a failure is rolled back and reported with the
// roll-back's outcome, success is committed.
template <typename Steps>
Result<void> run_in(Transaction& tx, Steps&& steps) {
  // The steps report failure by value; when the roll-back fails as well, the returned error
  // carries both texts.
  if (Result<void> done = steps(); !done)
    return std::unexpected(rollback_with_error(done.error(), tx.rollback()));
  TRY(tx.commit());
  return {};
}

// Called inside the immediate transaction, so no other writer can change the row between this read
// and the steps that decide by it.
Result<ConversationRow> load_row(Connection& conn, std::string_view id) {
  auto row = TRY(entity::find_by_id<ConversationRow>(conn, std::string(id)));
  if (!row) return std::unexpected(CoreError::not_found("Conversation " + std::string(id)));
  return std::move(*row);
}

// The frame of the single-conversation switches: load the row in a
// transaction, apply `steps(conn, row)`, commit, read the record back.
template <typename Steps>
Result<Conversation> change_conversation(const DbPool& pool, std::string_view id, Steps&& steps) {
  auto lease = TRY(pool.acquire());
  Connection& conn = *lease;
  auto tx = TRY(Transaction::begin_immediate(conn));
  const ConversationRow row = TRY(load_row(conn, id));
  TRY(run_in(tx, [&] { return steps(conn, row); }));
  // Reads on the same leased connection after the commit, so the caller gets the stored values and
  // not the row loaded before the change.
  return get_conversation(conn, id);
}

}  // namespace

Result<Conversation> create_conversation(const DbPool& pool, const NewConversation& input) {
  // Takes the pool itself, so it runs before this function leases a connection and opens its
  // transaction. The id it returns, not the one in the input, goes into the row.
  const std::string provider_id = TRY(ensure_builtin_provider(pool, input.provider_id));
  const std::string id = new_uuid();
  const std::int64_t now = base::time::now_unix_seconds();

  auto lease = TRY(pool.acquire());
  Connection& conn = *lease;
  auto tx = TRY(Transaction::begin_immediate(conn));
  TRY(run_in(tx, [&]() -> Result<void> {
    // May renumber the existing section to free a place, so it has to share the transaction with
    // the insert that uses the number.
    const std::int32_t sort_order = TRY(next_conversation_sort_order(conn, std::nullopt, false));
    entity::Active<ConversationRow> row;
    row.set(&ConversationRow::id, id)
        .set(&ConversationRow::title, input.title)
        .set(&ConversationRow::model_id, input.model_id)
        .set(&ConversationRow::provider_id, provider_id)
        .set(&ConversationRow::system_prompt, input.system_prompt)
        .set(&ConversationRow::created_at, now)
        .set(&ConversationRow::updated_at, now)
        .set(&ConversationRow::message_count, std::int32_t{0})
        .set(&ConversationRow::is_pinned, std::int32_t{0})
        .set(&ConversationRow::sort_order, sort_order);
    TRY(entity::insert(conn, row));
    return {};
  }));
  return get_conversation(conn, id);
}

Result<Conversation> toggle_pin_conversation(const DbPool& pool, std::string_view id) {
  return change_conversation(
      pool, id, [&](Connection& conn, const ConversationRow& row) -> Result<void> {
        // The state being entered, not the present one; it also selects the section in which the
        // new position is sought.
        const bool pinned = row.is_pinned == 0;
        // Only the uncategorised container is split by pin state. In a category pinned and
        // unpinned members share one order, and children and archived rows belong to no container,
        // so their sort order stays.
        if (!row.category_id && !row.parent_conversation_id && row.is_archived == 0)
          TRY(reposition_conversation_in_container(conn, std::nullopt, pinned, {row.id}));
        TRY(conn.run("UPDATE conversations SET is_pinned = ?1, updated_at = ?2 WHERE id = ?3",
                     std::int64_t{pinned ? 1 : 0}, base::time::now_unix_seconds(), row.id));
        return Result<void>();
      });
}

Result<Conversation> toggle_archive_conversation(const DbPool& pool, std::string_view id) {
  return change_conversation(
      pool, id, [&](Connection& conn, const ConversationRow& row) -> Result<void> {
        // The flag as loaded decides the direction: zero means this call archives. is_pinned and
        // sort_order are left as they are on the way in.
        const bool archiving = row.is_archived == 0;
        // The row is still marked archived here, which does no harm because the repositioning only
        // needs the other members. With the smallest of them at -5, the returning conversation
        // gets -6.
        if (!archiving && !row.parent_conversation_id)
          TRY(reposition_conversation_in_container(conn, row.category_id, row.is_pinned != 0,
                                                   {row.id}));
        const std::int64_t now = base::time::now_unix_seconds();
        if (archiving) {
          TRY(conn.run(
              "UPDATE conversations SET is_archived = 1, tab_pin_order = NULL, updated_at = ?1 "
              "WHERE id = ?2",
              now, row.id));
        } else {
          TRY(conn.run("UPDATE conversations SET is_archived = 0, updated_at = ?1 WHERE id = ?2",
                       now, row.id));
        }
        return Result<void>();
      });
}

Result<Conversation> set_conversation_tab_pinned(const DbPool& pool, std::string_view id,
                                                 bool pinned) {
  return change_conversation(
      pool, id, [&](Connection& conn, const ConversationRow& row) -> Result<void> {
        // Handled before the archive check, so an archived conversation that still has a tab
        // position can give it up.
        if (!pinned) {
          if (row.tab_pin_order)
            TRY(conn.run("UPDATE conversations SET tab_pin_order = NULL WHERE id = ?1", row.id));
          return Result<void>();
        }
        if (row.is_archived != 0)
          return Result<void>(std::unexpected(
              CoreError::validation("Cannot pin an archived conversation to the tab bar")));
        // Pinning twice succeeds without a write and keeps the position; otherwise a second call
        // would move the tab to the end.
        if (row.tab_pin_order) return Result<void>();
        auto stmt = TRY(
            conn.prepare("SELECT tab_pin_order FROM conversations WHERE tab_pin_order IS NOT NULL "
                         "ORDER BY tab_pin_order DESC LIMIT 1"));
        // Stays 1 when the query finds no position in use.
        std::int64_t next = 1;
        if (TRY(stmt.step())) {
          const std::int64_t largest = TRY(stmt.get_int64("tab_pin_order"));
          // Positions 1 and 3 give 4, as gaps are not filled. At 2147483647 the value is reused,
          // so the column never goes past 32 bits.
          next = largest >= kInt32Max ? kInt32Max : largest + 1;
        }
        TRY(conn.run("UPDATE conversations SET tab_pin_order = ?1 WHERE id = ?2", next, row.id));
        return Result<void>();
      });
}

Result<void> reorder_conversations(const DbPool& pool,
                                   const std::optional<std::string>& category_id,
                                   const std::vector<std::string>& conversation_ids) {
  auto lease = TRY(pool.acquire());
  Connection& conn = *lease;
  auto tx = TRY(Transaction::begin_immediate(conn));
  return run_in(tx, [&]() -> Result<void> {
    // Checked first, so an unknown category is reported as not found and not as a list that fails
    // to match.
    if (category_id) TRY(ensure_category_exists(conn, *category_id));
    std::string sql =
        "SELECT id FROM conversations WHERE is_archived = 0 AND parent_conversation_id IS NULL "
        "AND ";
    // No filter on is_pinned, unlike query_conversations: the uncategorised list covers pinned and
    // unpinned roots together.
    sql += category_id ? "category_id = ?1" : "category_id IS NULL";
    auto stmt = TRY(conn.prepare(sql));
    if (category_id) TRY(stmt.bind(1, *category_id));
    std::unordered_set<std::string> members;
    while (TRY(stmt.step())) members.insert(TRY(stmt.get_text("id")));

    const std::unordered_set<std::string> requested(conversation_ids.begin(),
                                                    conversation_ids.end());
    // The set swallows repeats, so a, a, b gives 2 distinct ids out of 3 and is refused here,
    // before the comparison below.
    if (requested.size() < conversation_ids.size())
      return std::unexpected(CoreError::validation("Conversation order contains duplicate IDs"));
    // Set equality catches missing and foreign ids alike, and lets an empty list pass for an empty
    // container.
    if (requested != members)
      return std::unexpected(CoreError::validation(
          "Conversation order must contain every active root conversation in the target "
          "container exactly once"));
    return write_conversation_sort_orders(conn, conversation_ids, 0);
  });
}

}  // namespace tarsk::core
