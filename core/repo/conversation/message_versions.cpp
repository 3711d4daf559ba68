/*
 * Lists the reply versions of user messages, moves the active mark between them and deletes a user
 * message with its replies. Whether an assistant row is a version or a tool step depends on two
 * things: its slot must be 0 or more, and for listing and deletion no tool row may name it as
 * parent. Both changing operations open an immediate transaction, check inside it and commit last,
 * so an early error return rolls everything back. Deletion also touches stored files, which
 * happens after the commit under the stored-file lock.
 */
#include "core/repo/conversation/message_versions.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "core/entity/message_conversion.hpp"
#include "core/entity/messages.hpp"
#include "core/repo/conversation/message_removal.hpp"
#include "core/repo/media/media_references.hpp"
#include "core/stored_file_lock.hpp"

namespace tarsk::core {
namespace {

using base::sqlite::Connection;

// A count of 3 gives "?, ?, ?" and 0 gives an empty text.
std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// The parent ids among `ids` that some tool row of the conversation names.
Result<std::set<std::string>> tool_parents(Connection& conn, std::string_view conversation_id,
                                           const std::vector<std::string>& ids) {
  std::set<std::string> parents;
  // Returns before an empty IN list is built, so callers may pass the ids of an empty result.
  if (ids.empty()) return parents;
  auto stmt = TRY(conn.prepare(
      "SELECT parent_message_id FROM messages WHERE conversation_id = ? AND role = 'tool' AND "
      "parent_message_id IN (" +
      placeholders(ids.size()) + ")"));
  TRY(stmt.bind(1, conversation_id));
  // Parameter 1 is the conversation and SQLite counts from 1, so ids[0] binds to 2 and ids[2] to
  // 4.
  for (std::size_t i = 0; i < ids.size(); ++i) TRY(stmt.bind(static_cast<int>(i + 2), ids[i]));
  while (TRY(stmt.step())) parents.insert(TRY(stmt.get_text("parent_message_id")));
  // A set, so a step answered by several tool rows appears once.
  return parents;
}

// The ids as one JSON array text, for `IN (SELECT value FROM json_each(?))`.
std::string json_id_list(const std::vector<std::string>& ids) {
  // The whole list travels as one bound parameter, so the SQL text stays the same however many ids
  // there are.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& id : ids) list.push_back(id);
  return base::json::compact(list);
}

}  // namespace

Result<std::optional<std::int32_t>> highest_version_slot(Connection& conn,
                                                         std::string_view conversation_id,
                                                         std::string_view parent_message_id) {
  // Inactive rows count too, since their slots are taken. Unlike the listing, this does not ask
  // whether a tool row answers the reply, so such a row in slot 3 still gives 3. With no match
  // there is no row at all, which becomes the empty optional.
  auto stmt = TRY(conn.prepare(
      "SELECT version_index FROM messages WHERE conversation_id = ?1 AND parent_message_id = ?2 "
      "AND role = 'assistant' AND version_index >= 0 ORDER BY version_index DESC LIMIT 1"));
  TRY(stmt.bind_all(conversation_id, parent_message_id));
  if (!TRY(stmt.step())) return std::optional<std::int32_t>();
  return std::optional<std::int32_t>(
      static_cast<std::int32_t>(TRY(stmt.get_int64("version_index"))));
}

std::int64_t new_version_created_at(std::optional<std::int64_t> first_version,
                                    std::int64_t question_created_at) {
  // With no first version, a clock at 100 and a question stamped 105 give 105. A first version at
  // 50 gives 50 whatever the clock says.
  return first_version.value_or(std::max(base::time::now_unix_seconds(), question_created_at));
}

Result<std::map<std::string, std::vector<Message>>> list_message_versions_batch(
    Connection& conn, std::string_view conversation_id,
    const std::vector<std::string>& parent_message_ids) {
  std::map<std::string, std::vector<Message>> versions;
  if (parent_message_ids.empty()) return versions;
  // Gives every requested id an entry up front, so one without replies still maps to an empty
  // list. Duplicate ids collapse here, and the query below uses the distinct keys.
  for (const auto& id : parent_message_ids) versions.try_emplace(id);
  std::vector<std::string> parents;
  for (const auto& [id, list] : versions) parents.push_back(id);

  // Rows are appended in query order, so sorting by slot within a parent is what puts each list in
  // version order; stamp and id settle equal slots.
  auto rows =
      TRY(entity::find<MessageRow>()
              .where("conversation_id = ?", std::string(conversation_id))
              .where("role = 'assistant'")
              .where("version_index >= 0")
              .where("parent_message_id IN (SELECT value FROM json_each(?))", json_id_list(parents))
              .order_by("parent_message_id ASC")
              .order_by("version_index ASC")
              .order_by("created_at ASC")
              .order_by("id ASC")
              .all(conn));
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  const auto steps = TRY(tool_parents(conn, conversation_id, ids));
  for (auto& row : rows) {
    // A row that a tool result names is a step even with a slot of 0 or more. The parent test
    // guards the dereference below.
    if (steps.contains(row.id) || !row.parent_message_id) continue;
    // Copied before the row is moved from, as the key is needed in the same statement that gives
    // the row away.
    const std::string parent = *row.parent_message_id;
    versions[parent].push_back(TRY(message_from_model(std::move(row))));
  }
  return versions;
}

Result<void> switch_message_version(Connection& conn, std::string_view conversation_id,
                                    std::string_view parent_message_id,
                                    std::string_view message_id) {
  // Takes the write lock before the target is read, so no other connection can change the row
  // between the check and the updates.
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  auto target = TRY(entity::find_by_id<MessageRow>(conn, std::string(message_id)));
  if (!target) return std::unexpected(CoreError::not_found("Message " + std::string(message_id)));
  // A target without a parent is refused as well, because an empty optional never equals the given
  // id.
  if (target->conversation_id != conversation_id ||
      target->parent_message_id != parent_message_id || target->role != "assistant" ||
      target->version_index < 0) {
    return std::unexpected(CoreError::validation(
        fmt::format("Message {} is not a reply version of message {} in conversation {}",
                    message_id, parent_message_id, conversation_id)));
  }
  // Clearing must come first: it covers the target too, so in the reverse order no version would
  // be left active.
  TRY(conn.run(
      "UPDATE messages SET is_active = 0 WHERE conversation_id = ?1 AND parent_message_id = ?2",
      conversation_id, parent_message_id));
  TRY(conn.run("UPDATE messages SET is_active = 1 WHERE id = ?1", message_id));
  TRY(tx.commit());
  return {};
}

std::expected<void, std::string> delete_message_group(Connection& conn,
                                                      const std::filesystem::path& documents_root,
                                                      std::string_view conversation_id,
                                                      std::string_view user_message_id) {
  // Taken before the transaction and held until the function returns, so it also covers the file
  // reconciliation after the commit.
  const auto lock = acquire_stored_file_lock();

  // The group and the tool results of its tool steps, read in the
  // transaction that deletes them.
  auto deleted = [&]() -> Result<std::set<std::string>> {
    // The lambda gives TRY a CoreError result to return through, and the transaction ends with it.
    // The outer function turns any error into text in one place.
    auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
    // Finds the user message and its direct replies only. Tool results hang under their step, not
    // under the user message, and are fetched separately below.
    auto group = TRY(entity::find<MessageRow>()
                         .where("conversation_id = ?", std::string(conversation_id))
                         .where("(id = ? OR parent_message_id = ?)", std::string(user_message_id),
                                std::string(user_message_id))
                         .all(conn));
    if (group.empty())
      return std::unexpected(
          CoreError::not_found("Message " + std::string(user_message_id) + " not found"));
    // A group is a user message with its replies: a reply's or a system
    // message's id names none (deleting it would leave its question
    // unanswered, or count rows the count never had).
    const bool user = std::any_of(group.begin(), group.end(), [&](const MessageRow& row) {
      return row.id == user_message_id && row.role == "user";
    });
    if (!user)
      return std::unexpected(
          CoreError::not_found("User message " + std::string(user_message_id) + " not found"));
    std::vector<std::string> children;
    for (const auto& row : group)
      if (row.id != user_message_id) children.push_back(row.id);
    const auto steps = TRY(tool_parents(conn, conversation_id, children));
    if (!steps.empty()) {
      const std::vector<std::string> step_ids(steps.begin(), steps.end());
      auto results = TRY(entity::find<MessageRow>()
                             .where("conversation_id = ?", std::string(conversation_id))
                             .where("role = 'tool'")
                             .where("parent_message_id IN (SELECT value FROM json_each(?))",
                                    json_id_list(step_ids))
                             .all(conn));
      // Joining the group lets the loops below collect their media and delete them like the other
      // rows.
      for (auto& row : results) group.push_back(std::move(row));
    }

    std::set<std::string> references;
    std::int64_t counted = 0;
    for (const auto& row : group) {
      // All rows are parsed before the first DELETE, and one unreadable row stops the whole
      // deletion.
      auto refs = collect_message_media_references(row.content, row.attachments);
      if (!refs)
        return std::unexpected(CoreError::validation(fmt::format(
            "Message {} media references are invalid: {}", row.id, refs.error().display())));
      references.merge(*refs);
      // For a user message with versions v0 and v1, a step and the step's tool result, the group
      // has 5 rows but counted is 3. A stored count of 10 becomes 7, and one of 2 stops at 0.
      const bool version = row.parent_message_id == user_message_id && row.role == "assistant" &&
                           row.version_index >= 0 && !steps.contains(row.id);
      if (row.id == user_message_id || version) ++counted;
    }

    for (const auto& row : group) TRY(conn.run("DELETE FROM messages WHERE id = ?1", row.id));
    TRY(conn.run(
        "UPDATE conversations SET message_count = MAX(0, message_count - ?1), updated_at = ?2 "
        "WHERE id = ?3",
        counted, base::time::now_unix_seconds(), conversation_id));
    TRY(tx.commit());
    return references;
  }();
  if (!deleted) {
    // The two texts of the group itself are answered without a prefix.
    const CoreError& error = deleted.error();
    // display() puts the kind in front, as in "Not found: ...", while message() gives the bare
    // text. The media reference error takes this branch too; only database errors keep their
    // prefix.
    if (error.kind() != CoreError::Kind::Database) return std::unexpected(error.message());
    return std::unexpected(error.display());
  }
  // Runs only once the commit has succeeded, so a failure here is reported although the messages
  // are already deleted.
  return reconcile_deleted_message_media(conn, documents_root, *deleted);
}

}  // namespace tarsk::core
