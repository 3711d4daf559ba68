/*
 * Finds unarchived conversations by title and by message text and merges both into one list of at
 * most kConversationSearchLimit hits, title matches first. The title pass fills the list; the
 * message pass then attaches previews to conversations already there or appends new ones, with a
 * set of seen ids shared between the two. A failing title query fails the search, whereas a
 * failing message query only costs the message matches. The result can then be written out as JSON
 * text.
 */
#include "core/repo/conversation/conversation_search.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/entity/conversation_conversion.hpp"
#include "core/entity/conversations.hpp"
#include "core/media_refs.hpp"
#include "core/repo/conversation/conversation_repo.hpp"

namespace tarsk::core {
namespace {

// snippet() reads column 0, adds no highlight marks, puts "..." where text is cut and returns at
// most 32 tokens. In FTS5 ascending rank means best match first. The limit counts messages, so
// several matches in one conversation use up several places.
constexpr std::string_view kMessageSearchSql =
    "SELECT m.id as message_id, m.conversation_id, snippet(messages_fts, 0, '', '', '...', 32) "
    "as preview FROM messages_fts JOIN messages m ON m.rowid = messages_fts.rowid JOIN "
    "conversations c ON c.id = m.conversation_id WHERE messages_fts MATCH ? AND c.is_archived = 0 "
    "ORDER BY rank LIMIT ?";

struct MessageMatch {
  std::string message_id;
  std::string conversation_id;
  std::string preview;
};

// The full-text rows, or none when the statement or a row read fails.
std::vector<MessageMatch> message_matches(base::sqlite::Connection& conn, std::string_view query) {
  // The lambda gives TRY a Result to return early into, so every failure ends up at the single
  // check below.
  auto read = [&]() -> Result<std::vector<MessageMatch>> {
    auto cached = TRY(conn.prepare_cached(kMessageSearchSql));
    base::sqlite::Statement& stmt = *cached;
    // Binding protects the SQL, but FTS5 still parses the bound text as a query. As one quoted
    // phrase, a"b OR c is sent as "a""b OR c" and OR is no operator.
    TRY(stmt.bind(1, "\"" + quote_fts_phrase(query) + "\""));
    TRY(stmt.bind(2, kConversationSearchLimit));
    std::vector<MessageMatch> rows;
    while (TRY(stmt.step())) {
      MessageMatch row;
      row.message_id = TRY(stmt.get_text("message_id"));
      row.conversation_id = TRY(stmt.get_text("conversation_id"));
      row.preview = TRY(stmt.get_text("preview"));
      rows.push_back(std::move(row));
    }
    return rows;
  };
  auto rows = read();
  if (!rows) {
    base::log::debug("tarsk_core::search", "message search skipped: {}", rows.error().display());
    // Rows read before the failure are dropped as well.
    return {};
  }
  return std::move(*rows);
}

}  // namespace

Result<std::vector<ConversationSearchHit>> search_conversations(base::sqlite::Connection& conn,
                                                                std::string_view query) {
  const std::string_view trimmed = base::unicode::trim_white_space(query);
  std::vector<ConversationSearchHit> hits;
  // Without this return a blank query would become the pattern %%, which matches every title.
  if (trimmed.empty()) return hits;
  std::unordered_set<std::string> seen;

  // Titles.
  const std::string pattern = "%" + base::unicode::unicode_lower(trimmed) + "%";
  auto rows = TRY(entity::find<ConversationRow>()
                      .where("is_archived = 0")
                      .where("LOWER(title) LIKE ?", pattern)
                      .order_by("updated_at DESC")
                      .limit(kConversationSearchLimit)
                      .all(conn));
  for (auto& row : rows) {
    // The id is recorded before the conversion, so a row that fails to convert is not fetched
    // again in the message pass.
    if (!seen.insert(row.id).second) continue;
    // Copied because the row is moved away before the warning needs its id.
    const std::string id = row.id;
    auto conversation = conversation_from_model(std::move(row));
    if (!conversation) {
      base::log::warn("tarsk_core::search", "conversation {} left out of search results: {}", id,
                      conversation.error().display());
      continue;
    }
    hits.push_back({std::move(*conversation), std::nullopt});
  }

  // Messages.
  for (auto& match : message_matches(conn, trimmed)) {
    // Messages may keep inline image data (inside code blocks, say); a
    // preview never shows it.
    std::string preview = mask_inline_image_data(match.preview);
    auto existing = std::find_if(hits.begin(), hits.end(), [&](const ConversationSearchHit& hit) {
      return hit.conversation.id == match.conversation_id;
    });
    if (existing != hits.end()) {
      // Matches arrive best first, so the first preview is the one to keep.
      if (!existing->matched_message_preview)
        existing->matched_message_preview = std::move(preview);
      continue;
    }
    // A full list takes no more conversations; its own ones still get their
    // previews.
    if (hits.size() >= static_cast<std::size_t>(kConversationSearchLimit)) continue;
    // The id is not among the hits here, so one already seen was turned away earlier and is not
    // tried again.
    if (!seen.insert(match.conversation_id).second) continue;
    auto conversation = get_conversation(conn, match.conversation_id);
    // An unreadable conversation is skipped and does not fail the whole search.
    if (!conversation || conversation->is_archived) continue;
    hits.push_back({std::move(*conversation), std::move(preview)});
    if (hits.size() >= static_cast<std::size_t>(kConversationSearchLimit)) break;
  }
  return hits;
}

std::string conversation_search_hits_json_text(const std::vector<ConversationSearchHit>& hits) {
  base::json::JsonTextWriter out;
  out.begin_array();
  for (const ConversationSearchHit& hit : hits) {
    out.begin_object();
    out.key("conversation");
    write_conversation_json(hit.conversation, out);
    // The key is written for every hit, with null when only the title matched.
    out.key("matched_message_preview");
    if (hit.matched_message_preview) {
      out.string(*hit.matched_message_preview);
    } else {
      out.null();
    }
    out.end_object();
  }
  out.end_array();
  return out.take();
}

}  // namespace tarsk::core
