#pragma once

// The bound on what an MCP server may send that answers nothing: the
// notifications (log messages of `notifications/message`, progress, list
// changes) of one connection or exchange, counted a second at a time. Every
// transport holds one for what it reads: past the bound, in that second, a
// message without a top-level "id" is dropped unparsed (a response or a
// request of the server always has one, and is always read), and the
// server is named in the log, once for the process.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarsk::core::mcp {

inline constexpr std::size_t kMaxMcpNotificationsPerSecond = 100;

// Whether the JSON text is an object with an "id" member at its top level,
// found by a walk over the text that builds nothing (nested values and
// strings skipped, escapes included).
bool has_top_level_id(std::string_view text);

class NotificationRate {
 public:
  // `server` names the server in the log: its id, or its address without
  // anything secret.
  explicit NotificationRate(std::string server = {}) : server_(std::move(server)) {}

  // True when `message` is a notification past this second's bound, to be
  // dropped without being read.
  bool over(std::string_view message);

 private:
  std::string server_;
  std::chrono::steady_clock::time_point window_start_{};
  std::size_t in_window_ = 0;
};

}  // namespace tarsk::core::mcp
