/*
 * Reads the outline of a conversation, checks an entry for leftover inline images and turns it
 * into JSON. Listing masks images in the preview only; ids, provider and model are copied as
 * stored. The check is a separate step that covers those fields as well, and neither listing nor
 * the JSON conversion runs it, so a caller has to do so before handing an entry on.
 */
#include "core/repo/conversation/message_summaries.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "core/media_refs.hpp"
#include "core/repo/conversation/message_order.hpp"
#include "core/types/attachment_checks.hpp"

namespace tarsk::core {
namespace {

// The order terms come from a function, so the text is put together at run time, once, on the
// first call. The returned reference stays valid because the string is static.
const std::string& summaries_sql() {
  static const std::string sql =
      "SELECT id, role, substr(content, 1, 120) AS content_preview, provider_id, model_id, "
      "created_at, parent_message_id FROM messages WHERE conversation_id = ? AND is_active = 1 "
      "AND role IN ('user', 'assistant') ORDER BY " +
      message_order_terms();
  return sql;
}

bool holds_inline_data(const std::optional<std::string>& text) {
  return text && find_data_image_uri(*text).has_value();
}

}  // namespace

Result<std::vector<MessageSummary>> list_message_summaries(base::sqlite::Connection& conn,
                                                           std::string_view conversation_id) {
  auto stmt = TRY(conn.prepare(summaries_sql()));
  TRY(stmt.bind(1, conversation_id));
  std::vector<MessageSummary> summaries;
  while (TRY(stmt.step())) {
    MessageSummary summary;
    summary.id = TRY(stmt.get_text("id"));
    summary.role = parse_message_role(TRY(stmt.get_text("role")));
    // Masking runs after the cut to 120 characters, so an image URI that starts at character 100
    // reaches it as a short fragment, not as a whole URI.
    summary.content_preview = mask_inline_image_data(TRY(stmt.get_text("content_preview")));
    summary.provider_id = TRY(stmt.get_optional_text("provider_id"));
    summary.model_id = TRY(stmt.get_optional_text("model_id"));
    summary.created_at = TRY(stmt.get_int64("created_at"));
    summary.parent_message_id = TRY(stmt.get_optional_text("parent_message_id"));
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

std::expected<void, std::string> ensure_summary_has_no_inline_media(const MessageSummary& summary) {
  // Kept apart from the field name because the error text normally quotes the id, which would then
  // carry the inline data out itself.
  const bool unsafe_id = find_data_image_uri(summary.id).has_value();
  // The first match wins: with inline data in both provider_id and model_id, only provider_id is
  // named. A null pointer means every field passed.
  const char* field = unsafe_id                                      ? "id"
                      : find_data_image_uri(summary.content_preview) ? "content_preview"
                      : holds_inline_data(summary.provider_id)       ? "provider_id"
                      : holds_inline_data(summary.model_id)          ? "model_id"
                      : holds_inline_data(summary.parent_message_id) ? "parent_message_id"
                                                                     : nullptr;
  if (!field) return {};
  return std::unexpected(fmt::format(
      "Message {} cannot be returned over IPC: unresolved inline media remains in {}",
      unsafe_id ? std::string_view("<unsafe-id>") : std::string_view(summary.id), field));
}

nlohmann::ordered_json message_summary_to_json(const MessageSummary& summary) {
  // An ordered object keeps insertion order, so the assignments below fix the order of the keys in
  // the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = summary.id;
  out["role"] = message_role_text(summary.role);
  out["content_preview"] = summary.content_preview;
  out["provider_id"] = base::json::optional_json(summary.provider_id);
  out["model_id"] = base::json::optional_json(summary.model_id);
  out["created_at"] = summary.created_at;
  out["parent_message_id"] = base::json::optional_json(summary.parent_message_id);
  return out;
}

}  // namespace tarsk::core
