/*
 * Counts the messages without a top-level id that a server sends and tells the caller which to
 * drop. NotificationRate::over scans the raw text, so a dropped message costs no parsing. Each
 * object has its own one-second window, while the set of servers already logged is shared by the
 * process.
 */
#include "core/mcp_client/notification_rate.hpp"

#include <mutex>
#include <set>

#include "base/log.hpp"

namespace tarsk::core::mcp {
namespace {

constexpr std::string_view kRateTarget = "tarsk_core::mcp_client";

// Names the server in the log the first time it passes the bound.
void log_flood_once(const std::string& server) {
  static std::mutex mutex;
  static std::set<std::string> logged;
  {
    std::lock_guard lock(mutex);
    if (!logged.insert(server).second) return;
  }
  base::log::warn(kRateTarget,
                  "MCP server '{}' sends more than {} notifications a second; the rest of each "
                  "second's are dropped",
                  server, kMaxMcpNotificationsPerSecond);
}

}  // namespace

bool has_top_level_id(std::string_view text) {
  int depth = 0;
  bool key_next = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      if (end >= text.size()) return false;
      // Only a string in key position counts: in {"method":"id","params":{"id":1}} the first "id"
      // is a value and the second lies at depth 2, so neither matches.
      if (depth == 1 && key_next && text.substr(i + 1, end - i - 1) == "id") return true;
      key_next = false;
      i = end;
    } else if (c == '{' || c == '[') {
      ++depth;
      key_next = depth == 1 && c == '{';
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      key_next = true;
    }
  }
  return false;
}

bool NotificationRate::over(std::string_view message) {
  if (has_top_level_id(message)) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    in_window_ = 0;
  }
  // The count goes up before the test, so notification 100 of a window passes and 101 is dropped.
  if (++in_window_ <= kMaxMcpNotificationsPerSecond) return false;
  log_flood_once(server_);
  return true;
}

}  // namespace tarsk::core::mcp
