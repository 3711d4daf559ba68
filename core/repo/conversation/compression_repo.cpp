/*
 * Keeps a conversation's compression as one summary row plus marker messages, and prepares that
 * row for the interface. Saving and deleting each open an immediate transaction on the caller's
 * connection, so the caller must not already be inside one, as SQLite does not nest BEGIN. A
 * failed write is rolled back by hand so that a rollback error can be joined to the first one.
 * Saving reads both records back only after the commit, using the marker id handed out by the
 * writing step.
 */
#include "core/repo/conversation/compression_repo.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "core/entity/entity.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/types/attachment_checks.hpp"
#include "core/types/content_markers.hpp"

namespace tarsk::core {
namespace {

using SummaryRow = ConversationSummaryRow;

// Expects the caller's transaction to be open and leaves commit and rollback to it. marker_id is
// an output that is set once the message exists; use it only when the result is a success.
Result<void> write_summary_and_marker(base::sqlite::Connection& conn,
                                      std::string_view conversation_id,
                                      const SummaryContent& content, std::string& marker_id) {
  // Checked ahead of the first write, so a blank summary is refused with nothing to undo.
  TRY(validate_summary_text(content.summary_text));
  const std::int64_t now = base::time::now_unix_seconds();
  // This read chooses between insert and update. The write lock the caller already holds keeps a
  // second saver from also finding no row and inserting another.
  auto existing = TRY(get_conversation_summary(conn, conversation_id));
  if (!existing) {
    entity::Active<SummaryRow> row;
    row.set(&SummaryRow::id, new_uuid())
        .set(&SummaryRow::conversation_id, std::string(conversation_id))
        .set(&SummaryRow::summary_text, content.summary_text)
        .set(&SummaryRow::compressed_until_message_id, content.compressed_until_message_id)
        .set(&SummaryRow::source_text, std::optional<std::string>(content.source_text))
        .set(&SummaryRow::token_count, std::optional<std::int64_t>(content.token_count))
        .set(&SummaryRow::model_used, std::optional<std::string>(content.model_used))
        .set(&SummaryRow::created_at, now)
        .set(&SummaryRow::updated_at, now);
    TRY(entity::insert(conn, row));
  } else {
    // id, conversation_id and created_at are not set below, so they keep their stored values. The
    // loaded row is moved from here and must not be used afterwards.
    auto row = entity::Active<SummaryRow>::unchanged(std::move(*existing));
    row.set(&SummaryRow::summary_text, content.summary_text)
        .set(&SummaryRow::compressed_until_message_id, content.compressed_until_message_id)
        .set(&SummaryRow::source_text, std::optional<std::string>(content.source_text))
        .set(&SummaryRow::token_count, std::optional<std::int64_t>(content.token_count))
        .set(&SummaryRow::model_used, std::optional<std::string>(content.model_used))
        .set(&SummaryRow::updated_at, now);
    TRY(entity::update(conn, row));
  }
  // Runs on both paths above: a second save updates the single summary row but adds another
  // marker, so two saves leave one row and two markers.
  auto marker = TRY(create_message(conn, conversation_id, MessageRole::system,
                                   kContextCompressedMarker, {}, std::nullopt, 0));
  marker_id = marker.id;
  // The marker stands where the summary ends, right after the last message
  // it covers, whatever the clocks stamped (quick turns run ahead of the
  // wall clock; kept messages follow it).
  if (content.compressed_until_message_id) {
    TRY(place_message_after(conn, conversation_id, marker_id,
                            *content.compressed_until_message_id));
  }
  return {};
}

}  // namespace

std::expected<SavedCompression, std::string> save_summary_and_marker(
    base::sqlite::Connection& conn, std::string_view conversation_id,
    const SummaryContent& content) {
  // Gives every failure the same prefix. A blank summary, for example, comes out as "Failed to
  // save summary and marker atomically: Validation error: Conversation summary must not be empty".
  const auto fail = [](const CoreError& error) {
    return std::unexpected(
        fmt::format("Failed to save summary and marker atomically: {}", error.display()));
  };
  auto tx = base::sqlite::Transaction::begin_immediate(conn);
  if (!tx) return fail(CoreError(tx.error()));
  std::string marker_id;
  if (auto written = write_summary_and_marker(conn, conversation_id, content, marker_id);
      !written) {
    // The rollback runs while the arguments are evaluated, so it is done before the error text is
    // built.
    return fail(rollback_with_error(written.error(), tx->rollback()));
  }
  if (auto committed = tx->commit(); !committed) return fail(CoreError(committed.error()));

  // From here on the data is committed. An error below means only that reading back failed; the
  // summary and marker are stored, and saving again would add a second marker.
  auto summary = get_conversation_summary(conn, conversation_id);
  if (!summary) return fail(summary.error());
  // The outer check covers a failed query, this one a query that found no row; hence the double
  // dereference in the return.
  if (!*summary) return fail(CoreError::database("Failed to read back upserted summary"));
  auto marker = get_message(conn, marker_id);
  if (!marker) return fail(marker.error());
  base::log::debug("tarsk_core::compression", "Compressed context for {} ({} tokens)",
                   conversation_id, content.token_count);
  return SavedCompression{std::move(**summary), std::move(*marker)};
}

// Opens no transaction of its own, so without one from the caller the row can vanish between the
// update and the second read. The check after read_back covers that case.
Result<ConversationSummaryRow> update_summary_text(base::sqlite::Connection& conn,
                                                   std::string_view conversation_id,
                                                   std::string_view summary_text,
                                                   std::uint32_t token_count,
                                                   std::string_view model_used) {
  auto existing = TRY(get_conversation_summary(conn, conversation_id));
  if (!existing) {
    return std::unexpected(
        CoreError::not_found(fmt::format("Summary for conversation {}", conversation_id)));
  }
  auto row = entity::Active<SummaryRow>::unchanged(std::move(*existing));
  row.set(&SummaryRow::summary_text, std::string(summary_text))
      .set(&SummaryRow::token_count, std::optional<std::int64_t>(token_count))
      .set(&SummaryRow::model_used, std::optional<std::string>(std::string(model_used)))
      .set(&SummaryRow::updated_at, base::time::now_unix_seconds());
  TRY(entity::update(conn, row));
  auto read_back = TRY(get_conversation_summary(conn, conversation_id));
  if (!read_back) {
    return std::unexpected(CoreError::database("Failed to read back updated summary"));
  }
  return std::move(*read_back);
}

Result<void> delete_compression(base::sqlite::Connection& conn, std::string_view conversation_id) {
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  // The deletes sit in a lambda called on the spot so that TRY leaves only the lambda. A failure
  // in either one then still reaches the rollback below.
  auto deleted = [&]() -> Result<void> {
    TRY(conn.run("DELETE FROM conversation_summaries WHERE conversation_id = ?1",
                 std::string(conversation_id)));
    // Both role and the whole content must match, so a user message that merely quotes the marker
    // text is kept.
    TRY(conn.run(
        "DELETE FROM messages WHERE conversation_id = ?1 AND role = 'system' AND content = ?2",
        std::string(conversation_id), std::string(kContextCompressedMarker)));
    return {};
  }();
  if (!deleted) return std::unexpected(rollback_with_error(deleted.error(), tx.rollback()));
  TRY(tx.commit());
  return {};
}

// ordered_json keeps the keys in the order they are assigned. Empty optionals are written as null,
// so each key is present in every record.
nlohmann::ordered_json conversation_summary_to_json(const ConversationSummaryRow& s) {
  nlohmann::ordered_json out;
  out["id"] = s.id;
  out["conversation_id"] = s.conversation_id;
  out["summary_text"] = s.summary_text;
  out["compressed_until_message_id"] = base::json::optional_json(s.compressed_until_message_id);
  out["source_text"] = base::json::optional_json(s.source_text);
  out["token_count"] = base::json::optional_json(s.token_count);
  out["model_used"] = base::json::optional_json(s.model_used);
  out["created_at"] = s.created_at;
  out["updated_at"] = s.updated_at;
  return out;
}

std::optional<std::string> check_summary_inline_media(const ConversationSummaryRow& s) {
  // The order decides which field is named when several match, with id first. Only text columns
  // are listed, since the token count and times cannot hold a URI. The values are copies, which
  // lets plain and optional strings share one array.
  const std::pair<std::string_view, const std::optional<std::string>> fields[] = {
      {"id", s.id},
      {"conversation_id", s.conversation_id},
      {"summary_text", s.summary_text},
      {"compressed_until_message_id", s.compressed_until_message_id},
      {"source_text", s.source_text},
      {"model_used", s.model_used}};
  for (const auto& [name, value] : fields) {
    if (!value || !find_data_image_uri(*value)) continue;
    // The id is tested separately because the message prints it even when another field matched;
    // an id such as "data:image/x" would carry inline media into the error text itself.
    const bool unsafe_id = find_data_image_uri(s.id).has_value();
    return fmt::format(
        "Conversation summary {} cannot be returned over IPC: unresolved inline media remains in "
        "{}",
        unsafe_id ? std::string("<unsafe-id>") : s.id, name);
  }
  return std::nullopt;
}

}  // namespace tarsk::core
