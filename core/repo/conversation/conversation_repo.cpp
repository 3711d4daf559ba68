/*
 * Reads conversations and keeps their counters, titles and sort orders, working on a connection
 * that the caller passes in. Listing and counting build on the same condition texts, and the
 * vector variants collect what the streaming ones deliver. Ordering rests on one query for a
 * container's members and one writer of consecutive numbers, which the two placement functions
 * combine. None of the functions opens a transaction, so a caller that needs several writes to
 * stand or fall together must hold one.
 */
#include "core/repo/conversation/conversation_repo.hpp"

#include <functional>
#include <limits>
#include <unordered_set>

#include "base/result.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "core/entity/conversation_categories.hpp"
#include "core/entity/conversation_conversion.hpp"

namespace tarsk::core {
namespace {

// Both limits are 64-bit so that sums and stored values can be compared with them before anything
// is narrowed to 32 bits.
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32MaxAsInt64 = std::numeric_limits<std::int32_t>::max();

CoreError too_many_conversations() {
  return CoreError::validation("Too many conversations to assign sort order");
}

// Hands over conversations one at a time instead of building a list. A row for which
// readable_conversation yields nothing is skipped without an error, so fewer may arrive than the
// SQL count says.
Result<void> each_where(base::sqlite::Connection& conn, std::string condition,
                        std::vector<std::string> ordering,
                        const std::function<void(Conversation&&)>& on_conversation) {
  auto select = entity::find<ConversationRow>().where(std::move(condition));
  for (auto& order : ordering) select.order_by(std::move(order));
  return select.each(conn, [&](ConversationRow&& row) {
    if (auto conversation = readable_conversation(std::move(row)))
      on_conversation(std::move(*conversation));
  });
}

// Used by the listings and by the count, so that both mean the same rows.
std::string listed_condition() { return entity::col(&ConversationRow::is_archived) + " = 0"; }
// Pinned conversations come first, each group with the latest update on top.
std::vector<std::string> listed_order() {
  return {entity::col(&ConversationRow::is_pinned) + " DESC",
          entity::col(&ConversationRow::updated_at) + " DESC"};
}
std::string archived_condition() { return entity::col(&ConversationRow::is_archived) + " <> 0"; }
std::vector<std::string> archived_order() {
  return {entity::col(&ConversationRow::updated_at) + " DESC"};
}

}  // namespace

// Orders by update time alone: with a limit of 5, a pinned but older conversation gives way to
// five newer ones.
Result<std::vector<Conversation>> list_recent_conversations(base::sqlite::Connection& conn,
                                                            std::int64_t limit) {
  auto rows = TRY(entity::find<ConversationRow>()
                      .where(listed_condition())
                      .order_by(entity::col(&ConversationRow::updated_at) + " DESC")
                      .limit(limit)
                      .all(conn));
  return conversations_from_models(std::move(rows));
}

namespace {

// The condition becomes part of the SQL text, so it must be a fixed expression and never carry a
// caller's value. It also means each condition has its own cached statement.
Result<std::int64_t> count_where(base::sqlite::Connection& conn, const std::string& condition) {
  auto stmt =
      TRY(conn.prepare_cached("SELECT count(*) AS n FROM " + entity::table_name<ConversationRow>() +
                              " WHERE " + condition));
  if (!TRY(stmt->step())) return std::int64_t{0};
  return TRY(stmt->get_int64("n"));
}

// Bridges the streaming functions to a vector. If the iteration fails part way, the error is
// returned and the conversations gathered so far are dropped.
Result<std::vector<Conversation>> collect(
    const std::function<Result<void>(const std::function<void(Conversation&&)>&)>& each) {
  std::vector<Conversation> conversations;
  TRY(each([&](Conversation&& conversation) { conversations.push_back(std::move(conversation)); }));
  return conversations;
}

}  // namespace

// Finds archived and child conversations too, as only the id is compared.
Result<Conversation> get_conversation(base::sqlite::Connection& conn, std::string_view id) {
  auto row = TRY(entity::find_by_id<ConversationRow>(conn, std::string(id)));
  if (!row) return std::unexpected(CoreError::not_found("Conversation " + std::string(id)));
  return conversation_from_model(std::move(*row));
}

// Loads the row merely to see that it exists, with the same error text as get_conversation.
Result<void> require_conversation(base::sqlite::Connection& conn, std::string_view id) {
  if (!TRY(entity::find_by_id<ConversationRow>(conn, std::string(id)))) {
    return std::unexpected(CoreError::not_found("Conversation " + std::string(id)));
  }
  return {};
}

// The connection is leased for this check alone, so the row may be gone by the time the caller
// acts on the answer.
Result<void> require_conversation(const DbPool& db, std::string_view id) {
  auto lease = TRY(db.acquire());
  return require_conversation(*lease, id);
}

Result<void> each_listed_conversation(base::sqlite::Connection& conn,
                                      const std::function<void(Conversation&&)>& on_conversation) {
  return each_where(conn, listed_condition(), listed_order(), on_conversation);
}

Result<void> each_archived_conversation(
    base::sqlite::Connection& conn, const std::function<void(Conversation&&)>& on_conversation) {
  return each_where(conn, archived_condition(), archived_order(), on_conversation);
}

Result<std::int64_t> count_listed_conversations(base::sqlite::Connection& conn) {
  return count_where(conn, listed_condition());
}

Result<std::int64_t> count_archived_conversations(base::sqlite::Connection& conn) {
  return count_where(conn, archived_condition());
}

// Ignores pins and children's parents: the most recently updated row that is not archived wins.
// With none left the result is an empty optional, not an error.
Result<std::optional<ConversationModelRef>> latest_active_conversation(
    base::sqlite::Connection& conn) {
  auto stmt =
      TRY(conn.prepare("SELECT provider_id, model_id FROM conversations WHERE is_archived = 0 "
                       "ORDER BY updated_at DESC LIMIT 1"));
  if (!TRY(stmt.step())) return std::nullopt;
  ConversationModelRef ref;
  ref.provider_id = TRY(stmt.get_text("provider_id"));
  ref.model_id = TRY(stmt.get_text("model_id"));
  return ref;
}

Result<std::vector<Conversation>> list_conversations(base::sqlite::Connection& conn) {
  return collect([&](const auto& on) { return each_listed_conversation(conn, on); });
}

Result<std::vector<Conversation>> list_archived_conversations(base::sqlite::Connection& conn) {
  return collect([&](const auto& on) { return each_archived_conversation(conn, on); });
}

Result<void> ensure_category_exists(base::sqlite::Connection& conn, std::string_view category_id) {
  auto row = TRY(entity::find_by_id<ConversationCategoryRow>(conn, std::string(category_id)));
  if (!row)
    return std::unexpected(
        CoreError::not_found("ConversationCategory " + std::string(category_id)));
  return {};
}

// Defines what a container is: active roots of one category, or active uncategorised roots with
// the given pin state. With a category `pinned` is ignored, so its pinned and unpinned members
// come back in one list.
Result<std::vector<ContainerMember>> query_conversations(
    base::sqlite::Connection& conn, const std::optional<std::string>& category_id, bool pinned,
    const std::vector<std::string>& leave_out) {
  std::string sql =
      "SELECT id, sort_order FROM conversations WHERE is_archived = 0 AND "
      "parent_conversation_id IS NULL AND ";
  // Filled in the order in which the question marks are appended. Category cat leaving out a and b
  // gives "category_id = ? AND id NOT IN (?, ?)" with cat, a and b bound at 1, 2 and 3.
  std::vector<base::sqlite::Value> values;
  if (category_id) {
    sql += "category_id = ?";
    values.emplace_back(*category_id);
  } else {
    sql += "category_id IS NULL AND is_pinned = ?";
    values.emplace_back(std::int64_t{pinned ? 1 : 0});
  }
  if (!leave_out.empty()) {
    sql += " AND id NOT IN (";
    for (std::size_t i = 0; i < leave_out.size(); ++i) {
      sql += i == 0 ? "?" : ", ?";
      values.emplace_back(leave_out[i]);
    }
    sql += ")";
  }
  // The first member therefore has the smallest sort order, which both placement functions rely
  // on. Equal orders fall back to the later update, then to the id, so the result is stable.
  sql += " ORDER BY sort_order ASC, updated_at DESC, id ASC";

  auto stmt = TRY(conn.prepare(sql));
  for (std::size_t i = 0; i < values.size(); ++i)
    TRY(stmt.bind(static_cast<int>(i + 1), values[i]));
  std::vector<ContainerMember> members;
  while (TRY(stmt.step())) {
    ContainerMember member;
    member.id = TRY(stmt.get_text("id"));
    // SQLite integers hold 64 bits, so the range is checked before the cast could change the
    // value.
    const std::int64_t order = TRY(stmt.get_int64("sort_order"));
    if (order < kInt32Min || order > kInt32MaxAsInt64)
      return std::unexpected(CoreError::database("sort_order of conversation " + member.id +
                                                 " is outside the 32-bit range"));
    member.sort_order = static_cast<std::int32_t>(order);
    members.push_back(std::move(member));
  }
  return members;
}

// Gives ids[0] the start value and each following id one more. Rows before a failing one are
// already written, so the caller must roll back on error: from 2147483646 three ids would store
// two values and fail on the third.
Result<void> write_conversation_sort_orders(base::sqlite::Connection& conn,
                                            const std::vector<std::string>& ids,
                                            std::int32_t start) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Keeps the index small enough for the 64-bit sum below to be exact.
    if (i > static_cast<std::size_t>(kInt32MaxAsInt64))
      return std::unexpected(too_many_conversations());
    const std::int64_t value = std::int64_t{start} + static_cast<std::int64_t>(i);
    if (value > kInt32MaxAsInt64) return std::unexpected(too_many_conversations());
    TRY(conn.run("UPDATE conversations SET sort_order = ?1 WHERE id = ?2", value, ids[i]));
    // An UPDATE that matches no row is not a database error, so a missing id shows only in the
    // change count.
    if (conn.changes() != 1) return std::unexpected(CoreError::not_found("Conversation " + ids[i]));
  }
  return {};
}

// Moves the ids to the front of a container in the order given. It writes sort orders only, so the
// caller sets the pin, category or archive flag itself. With the smallest other member at 4, two
// ids receive 2 and 3.
Result<void> reposition_conversation_in_container(base::sqlite::Connection& conn,
                                                  const std::optional<std::string>& category_id,
                                                  bool pinned,
                                                  const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  // Views into `ids`, which outlives the set, so no text is copied.
  std::unordered_set<std::string_view> distinct(ids.begin(), ids.end());
  if (distinct.size() != ids.size())
    return std::unexpected(CoreError::validation("Conversation order contains duplicate IDs"));
  // The moved ids are left out, whether or not they are members already; their old positions must
  // not influence the new start.
  const auto others = TRY(query_conversations(conn, category_id, pinned, ids));
  if (ids.size() > static_cast<std::size_t>(kInt32MaxAsInt64))
    return std::unexpected(too_many_conversations());
  const auto k = static_cast<std::int64_t>(ids.size());
  if (others.empty()) return write_conversation_sort_orders(conn, ids, 0);
  const std::int64_t start = std::int64_t{others.front().sort_order} - k;
  // The last id lands on start + k - 1, directly below the former first member. Nobody else's row
  // needs a write.
  if (start >= kInt32Min)
    return write_conversation_sort_orders(conn, ids, static_cast<std::int32_t>(start));
  // No room above the smallest value: renumber the whole container.
  TRY(write_conversation_sort_orders(conn, ids, 0));
  // Keeps the others in their present order and numbers them from k on. Two moved ids take 0 and
  // 1, and the rest begin at 2.
  std::vector<std::string> rest;
  rest.reserve(others.size());
  for (const auto& member : others) rest.push_back(member.id);
  return write_conversation_sort_orders(conn, rest, static_cast<std::int32_t>(k));
}

// Only computes a free number at the front and does not reserve it. The caller has to store it in
// the same transaction, or a second call would return the same one.
Result<std::int32_t> next_conversation_sort_order(base::sqlite::Connection& conn,
                                                  const std::optional<std::string>& category_id,
                                                  bool pinned) {
  const auto members = TRY(query_conversations(conn, category_id, pinned, {}));
  if (members.empty()) return 0;
  const std::int32_t smallest = members.front().sort_order;
  // Going below the smallest leaves all existing rows untouched; a section starting at -3 yields
  // -4.
  if (smallest != std::numeric_limits<std::int32_t>::min()) return smallest - 1;
  std::vector<std::string> ids;
  ids.reserve(members.size());
  for (const auto& member : members) ids.push_back(member.id);
  // Members move to 1, 2, 3 and so on, which frees 0 for the newcomer.
  TRY(write_conversation_sort_orders(conn, ids, 1));
  return 0;
}

// Returns the number of rows changed, so an unknown id gives 0 and no error; the caller decides
// whether that matters.
Result<std::int64_t> increment_message_count(base::sqlite::Connection& conn, std::string_view id) {
  TRY(conn.run(
      "UPDATE conversations SET message_count = message_count + 1, updated_at = ? WHERE id = ?",
      base::time::now_unix_seconds(), id));
  return conn.changes();
}

// With two arguments MAX picks the larger value, so a count of 0 stays 0. The row still counts as
// changed, and updated_at moves on.
Result<std::int64_t> decrement_message_count(base::sqlite::Connection& conn, std::string_view id) {
  TRY(
      conn.run("UPDATE conversations SET message_count = MAX(0, message_count - 1), updated_at = ? "
               "WHERE id = ?",
               base::time::now_unix_seconds(), id));
  return conn.changes();
}

Result<void> update_conversation_title(base::sqlite::Connection& conn, std::string_view id,
                                       std::string_view title) {
  auto row = TRY(entity::find_by_id<ConversationRow>(conn, std::string(id)));
  // A conversation that no longer exists is not an error here, unlike in get_conversation; the
  // title is simply not stored.
  if (!row) return {};
  auto change = entity::Active<ConversationRow>::unchanged(std::move(*row));
  change.set(&ConversationRow::title, std::string(title));
  change.set(&ConversationRow::updated_at, base::time::now_unix_seconds());
  TRY(entity::update(conn, change));
  return {};
}

// Takes the most recently updated one if several summaries are stored for the conversation.
Result<std::optional<ConversationSummaryRow>> get_conversation_summary(
    base::sqlite::Connection& conn, std::string_view conversation_id) {
  return entity::find<ConversationSummaryRow>()
      .where(entity::col(&ConversationSummaryRow::conversation_id) + " = ?",
             std::string(conversation_id))
      .order_by(entity::col(&ConversationSummaryRow::updated_at) + " DESC")
      .one(conn);
}

// Trims only for the test, so text made of white space alone is refused while spaces around real
// text are left to the caller.
Result<void> validate_summary_text(std::string_view text) {
  if (base::unicode::trim_white_space(text).empty())
    return std::unexpected(CoreError::validation("Conversation summary must not be empty"));
  return {};
}

// Turns the role into its text form so that the shared check on role and content can be used.
bool is_context_clear_marker(const Message& message) {
  return is_context_clear(message_role_text(message.role), message.content);
}

// Searches from the end and returns the index of the boundary row itself. Comparing before
// decrementing lets index 0 be visited and keeps an empty list out of the loop: three rows are
// tried as 2, 1, 0.
std::optional<std::size_t> find_last_context_boundary(const std::vector<MessageRow>& rows) {
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (is_context_boundary(rows[i].role, rows[i].content)) return i;
  }
  return std::nullopt;
}

// Doubles each double quote, the way a quoted FTS phrase escapes them: say "hi" becomes say
// ""hi"". The enclosing quotes are not added here.
std::string quote_fts_phrase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  return out;
}

// After a clean roll-back the step's error passes through with its kind intact. If the roll-back
// failed too, the result is a validation error whatever the step's kind was, because only the
// joined text can carry both.
CoreError rollback_with_error(const CoreError& step_error, const Result<void>& rollback_outcome) {
  if (rollback_outcome) return step_error;
  return CoreError::validation(step_error.display() + "; transaction rollback failed: " +
                               rollback_outcome.error().message());
}

// Keeps the order of the rows and treats any non-zero flag as pinned.
std::vector<std::string> conversation_ids_with_pin(const std::vector<ConversationRow>& rows,
                                                   bool pinned) {
  std::vector<std::string> ids;
  for (const auto& row : rows)
    if ((row.is_pinned != 0) == pinned) ids.push_back(row.id);
  return ids;
}

// Membership is tested in both directions because equal sizes prove little when ids repeat: x, x
// against x, y passes the first loop, and only the second notices that y is missing.
bool same_id_set(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  const std::unordered_set<std::string_view> in_a(a.begin(), a.end());
  const std::unordered_set<std::string_view> in_b(b.begin(), b.end());
  for (const auto& id : a)
    if (!in_b.contains(id)) return false;
  for (const auto& id : b)
    if (!in_a.contains(id)) return false;
  return true;
}

// The text names the message but not the conversation it was looked for in.
CoreError message_not_in_conversation(std::string_view message_id) {
  return CoreError::not_found("Message " + std::string(message_id) + " in conversation");
}

}  // namespace tarsk::core
