/*
 * Builds the SQL text for conversation order; one direction goes on all three keys, so newest
 * first is the exact reverse.
 */
#include "core/repo/conversation/message_order.hpp"

namespace tarsk::core {

std::string message_order_anchor_sql() { return "messages.order_anchor"; }

std::string message_order_terms(bool newest_first) {
  const char* direction = newest_first ? " DESC" : " ASC";
  return std::string("messages.created_at") + direction + ", " + message_order_anchor_sql() +
         direction + ", messages.rowid" + direction;
}

}  // namespace tarsk::core
