/*
 * Each public read hands a lambda to in_snapshot, which opens a read transaction unless the
 * connection already holds one, counts the active rows and passes the total in. The lambda turns
 * the anchor id into a position, lets rows_beside fetch one side of it, and trims the look-ahead
 * row once it has told whether more lies beyond. Rows before an anchor arrive nearest first and
 * are reversed, so callers get ascending order from every read. The only shared state is a
 * process-wide hook that runs between the count and the later reads.
 */
#include "core/repo/conversation/message_paging.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "core/entity/message_conversion.hpp"
#include "core/entity/messages.hpp"
#include "core/repo/conversation/message_order.hpp"
#include "core/repo/conversation/message_repo.hpp"

namespace tarsk::core {
namespace {

using Row = MessageRow;

// Returns a reference to one function-local object, so the setter replaces the very hook that
// in_snapshot tests and calls. It starts empty.
std::function<void()>& between_reads_hook() {
  static std::function<void()> hook;
  return hook;
}

// Where a range starts relative to the anchor's key. The conditions are
// written with a plain bound on created_at first so that the index on
// (conversation_id, is_active, created_at, ...) narrows the scan to the
// range; the whole key (message_order.hpp) then decides within a second.
enum class Side { Before, After, FromAnchor };

// The text holds four placeholders, bound in the order created_at, created_at, order anchor,
// rowid; rows_beside must bind them in that order. For an anchor at second 7, Before first keeps
// rows with created_at up to 7, and the row-value comparison, which goes left to right, then drops
// those of second 7 that do not sort below the anchor.
std::string keyset_condition(Side side) {
  const std::string key =
      "(messages.created_at, " + message_order_anchor_sql() + ", messages.rowid)";
  switch (side) {
    case Side::Before:
      return "created_at <= ? AND " + key + " < (?, ?, ?)";
    case Side::After:
      return "created_at >= ? AND " + key + " > (?, ?, ?)";
    case Side::FromAnchor:
      return "created_at >= ? AND " + key + " >= (?, ?, ?)";
  }
  // Reached only for a value outside the enumerators; every named side has returned above.
  return {};
}

// `limit` plus `extra` look-ahead rows as an SQL limit. Limits are used as
// given; only a figure beyond what SQLite can count is held at its maximum.
std::int64_t sql_limit(std::uint64_t limit, std::uint64_t extra) {
  // Subtracting before adding keeps the sum from overflowing: limit 20 with extra 1 gives 21,
  // while the largest 64-bit limit is first cut to kMax - 1 and ends at exactly kMax.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(limit, kMax - extra) + extra);
}

// Filters on the same two conditions as count_active, so the total and the pages speak of the same
// set of rows. A change to one belongs in the other.
entity::Select<Row> active_of(std::string_view conversation_id) {
  auto select = entity::find<Row>();
  select.where(entity::col(&Row::conversation_id) + " = ?", std::string(conversation_id))
      .where(entity::col(&Row::is_active) + " = 1");
  return select;
}

// The rows on one side of the anchor, nearest first, at most `limit` rows.
Result<std::vector<Row>> rows_beside(base::sqlite::Connection& conn,
                                     std::string_view conversation_id,
                                     const std::optional<MessagePosition>& anchor, Side side,
                                     std::int64_t limit) {
  auto select = active_of(conversation_id);
  // Without an anchor no bound is added, and the Before order then starts at the newest message of
  // the conversation.
  if (anchor)
    select.where(keyset_condition(side), anchor->created_at, anchor->created_at, anchor->anchor,
                 anchor->row_id);
  // The order runs away from the anchor, so the limit cuts the far end of the range and never the
  // rows next to the anchor.
  select.order_by(message_order_terms(side == Side::Before)).limit(limit);
  return select.all(conn);
}

// An aggregate without GROUP BY gives one row even when nothing matches, so an unknown
// conversation counts 0 and is no error.
Result<std::uint64_t> count_active(base::sqlite::Connection& conn,
                                   std::string_view conversation_id) {
  auto stmt = TRY(conn.prepare(
      "SELECT COUNT(*) AS total FROM messages WHERE conversation_id = ? AND is_active = 1"));
  TRY(stmt.bind(1, conversation_id));
  TRY(stmt.step());
  return static_cast<std::uint64_t>(TRY(stmt.get_int64("total")));
}

// Runs `read` inside one read snapshot, with the total read first. A
// connection that already holds a transaction reads inside it.
template <typename Read>
auto in_snapshot(base::sqlite::Connection& conn, std::string_view conversation_id, Read&& read)
    -> decltype(read(std::uint64_t{})) {
  std::optional<base::sqlite::Transaction> tx;
  // SQLite does not nest BEGIN, so tx stays empty when the caller has a transaction open, and
  // ending that one is left to the caller.
  if (!conn.in_transaction()) tx.emplace(TRY(base::sqlite::Transaction::begin_read(conn)));
  const std::uint64_t total = TRY(count_active(conn, conversation_id));
  if (between_reads_hook()) between_reads_hook()();
  auto result = read(total);
  // Only a transaction opened here is committed, and only after a successful read; otherwise tx
  // ends it on leaving scope.
  if (tx && result) TRY(tx->commit());
  return result;
}

// The anchor's position, which must be an active message of the
// conversation.
Result<MessagePosition> member_position(base::sqlite::Connection& conn,
                                        std::string_view conversation_id,
                                        std::string_view message_id) {
  auto position = TRY(get_message_position(conn, message_id));
  // A message of another conversation or an inactive version gives the same NotFound as a wrong
  // id, so the caller cannot tell the cases apart.
  if (position.conversation_id != conversation_id || position.is_active != 1)
    return std::unexpected(CoreError::not_found("Message " + std::string(message_id)));
  return position;
}

}  // namespace

Result<MessagePageRead> read_message_page(base::sqlite::Connection& conn,
                                          std::string_view conversation_id, std::uint64_t limit,
                                          std::optional<std::string_view> before_message_id) {
  return in_snapshot(conn, conversation_id, [&](std::uint64_t total) -> Result<MessagePageRead> {
    std::optional<MessagePosition> anchor;
    // The position is used without the membership check of member_position, since here it only
    // bounds the page.
    if (before_message_id) anchor = TRY(get_message_position(conn, *before_message_id));
    // With limit 2 and five older rows, three come back: the size sets has_older and the third,
    // the oldest, is dropped. With limit 0 one row is fetched, so has_older is still answered
    // while the page stays empty.
    auto rows = TRY(rows_beside(conn, conversation_id, anchor, Side::Before, sql_limit(limit, 1)));
    MessagePageRead page;
    page.total_active_count = total;
    page.has_older = rows.size() > limit;
    if (page.has_older) rows.resize(limit);
    // Must follow the trim: in ascending order resize would cut the row nearest the anchor instead
    // of the look-ahead.
    std::reverse(rows.begin(), rows.end());
    page.messages = TRY(messages_from_models(std::move(rows)));
    return page;
  });
}

Result<MessageRangeRead> read_message_window(base::sqlite::Connection& conn,
                                             std::string_view conversation_id,
                                             std::string_view anchor_message_id,
                                             std::uint64_t before, std::uint64_t after) {
  return in_snapshot(conn, conversation_id, [&](std::uint64_t total) -> Result<MessageRangeRead> {
    const auto anchor = TRY(member_position(conn, conversation_id, anchor_message_id));
    auto older =
        TRY(rows_beside(conn, conversation_id, anchor, Side::Before, sql_limit(before, 1)));
    // Two extra rows, one for the anchor itself and one look-ahead: after 2 asks for up to four
    // rows, and has_newer needs all four.
    auto newer =
        TRY(rows_beside(conn, conversation_id, anchor, Side::FromAnchor, sql_limit(after, 2)));
    MessageRangeRead range;
    range.total_active_count = total;
    range.has_older = older.size() > before;
    if (range.has_older) older.resize(before);
    // The anchor itself is the first of the newer rows.
    range.has_newer = !newer.empty() && newer.size() - 1 > after;
    // Dropping one row is enough, because the query returns at most one row beyond the anchor and
    // the `after` messages.
    if (range.has_newer) newer.resize(newer.size() - 1);
    std::reverse(older.begin(), older.end());
    // Older now ends just before the anchor and newer starts with it, so appending gives one
    // ascending run that holds the anchor once.
    older.insert(older.end(), std::make_move_iterator(newer.begin()),
                 std::make_move_iterator(newer.end()));
    range.messages = TRY(messages_from_models(std::move(older)));
    return range;
  });
}

Result<MessageRangeRead> read_messages_after(base::sqlite::Connection& conn,
                                             std::string_view conversation_id,
                                             std::string_view after_message_id,
                                             std::uint64_t limit) {
  return in_snapshot(conn, conversation_id, [&](std::uint64_t total) -> Result<MessageRangeRead> {
    const auto anchor = TRY(member_position(conn, conversation_id, after_message_id));
    // After compares strictly, which leaves the anchor out, and its rows are already ascending, so
    // nothing is reversed.
    auto rows = TRY(rows_beside(conn, conversation_id, anchor, Side::After, sql_limit(limit, 1)));
    MessageRangeRead range;
    range.total_active_count = total;
    // The anchor was just found to be an active message of this conversation, and it lies before
    // every row returned.
    range.has_older = true;
    range.has_newer = rows.size() > limit;
    if (range.has_newer) rows.resize(limit);
    range.messages = TRY(messages_from_models(std::move(rows)));
    return range;
  });
}

void set_between_paging_reads_hook_for_testing(std::function<void()> hook) {
  // Assigning an empty function switches the hook off, as in_snapshot tests it before the call.
  between_reads_hook() = std::move(hook);
}

}  // namespace tarsk::core
