#include "core/repo/conversation/message_order.hpp"

namespace tarsk::core {

std::string message_order_anchor_sql() {
  return "(CASE WHEN messages.role = 'assistant' AND messages.version_index >= 0 THEN "
         "COALESCE((SELECT question.rowid FROM messages AS question WHERE question.id = "
         "messages.parent_message_id AND question.conversation_id = messages.conversation_id), "
         "messages.rowid) ELSE messages.rowid END)";
}

std::string message_order_terms(bool newest_first) {
  const char* direction = newest_first ? " DESC" : " ASC";
  return std::string("messages.created_at") + direction + ", " + message_order_anchor_sql() +
         direction + ", messages.rowid" + direction;
}

}  // namespace tarsk::core
