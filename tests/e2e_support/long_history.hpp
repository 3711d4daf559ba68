#pragma once

#include <string>
#include <vector>

namespace tarsk::testing {

// SQL that gives a conversation a history too long for a small context
// window: its summary strategy turned on and ten complete exchanges of
// 2,000-character messages (users "u0".."u9", assistants "a0".."a9", created
// at 100, 101, ... 119).
inline std::vector<std::string> long_history_sql(const std::string& conversation_id) {
  std::vector<std::string> sql{
      "UPDATE conversations SET context_strategy_override = 'smart_summary', message_count = 20 "
      "WHERE id = '" +
      conversation_id + "'"};
  const std::string long_text(2000, 'w');
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    sql.push_back(
        "INSERT INTO messages (id, conversation_id, role, content, attachments, created_at, "
        "version_index, is_active, status) VALUES ('u" +
        n + "', '" + conversation_id + "', 'user', '" + long_text + "', '[]', " +
        std::to_string(100 + 2 * i) + ", 0, 1, 'complete')");
    sql.push_back(
        "INSERT INTO messages (id, conversation_id, role, content, attachments, created_at, "
        "parent_message_id, version_index, is_active, status) VALUES ('a" +
        n + "', '" + conversation_id + "', 'assistant', '" + long_text + "', '[]', " +
        std::to_string(101 + 2 * i) + ", 'u" + n + "', 0, 1, 'complete')");
  }
  return sql;
}

}  // namespace tarsk::testing
