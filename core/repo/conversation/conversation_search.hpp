#pragma once

// Finding conversations by a piece of text: first by title, then by message
// content through the full-text index. Archived conversations never appear
// and no conversation appears twice.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"
#include "core/types/conversation/conversation.hpp"

namespace tarsk::core {

struct ConversationSearchHit {
  Conversation conversation;
  // A snippet of a matching message of this conversation; none when it was
  // found by its title and no examined message belonged to it.
  std::optional<std::string> matched_message_preview;
};

// At most 50 hits of each stage (the title stage can give up to 50, the
// message stage stops once the list holds 50).
inline constexpr std::int64_t kConversationSearchLimit = 50;

// The query is trimmed of White_Space at both ends; nothing left gives no
// hits and no database access.
//
// Titles: `LOWER(title) LIKE %query%` with the query in full Unicode lower
// case; `%` and `_` in the query stay wildcards. Newest change first.
//
// Messages: the query as one FTS5 phrase (quotes doubled), best rank first;
// each row either fills the preview of the hit its conversation already has,
// or adds its (active, loadable) conversation with the snippet. Inline image
// data in a snippet is masked, never shown. A failing full-text statement
// leaves the title hits as the answer.
//
// A title row whose record cannot be built is left out with a warning.
// Errors: database errors of the title query.
Result<std::vector<ConversationSearchHit>> search_conversations(base::sqlite::Connection& conn,
                                                                std::string_view query);

// The hits as one compact JSON array of {"conversation": {...},
// "matched_message_preview": text or null}.
std::string conversation_search_hits_json_text(const std::vector<ConversationSearchHit>& hits);

}  // namespace tarsk::core
