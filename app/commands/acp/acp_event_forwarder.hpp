#pragma once

// The event forwarder of one prompt turn (`forward_session_events`): takes
// the turn's runtime events one at a time, in the order they were sent, and
// finishes each (interface events, transcript, tool-call table, the
// thread's stored mode) before it takes the next. It ends at the turn's
// `TurnFinished` or once every sender of the channel is gone, closing an
// open thought block first ("\n</think>\n").
//
// What it appends to the transcript is exactly the concatenation of the
// `text` of its acp-stream-text events; the only other change is a plan
// review's status rewritten in place, which the interface learns from
// acp-interaction-closed. The transcript and the table are shared with the
// turn worker, each behind its own mutex; the forwarder never holds both,
// and holds neither while it emits or uses the database.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "acp-client/runtime/runtime_event.hpp"
#include "app/dispatch/app_handle.hpp"
#include "core/db.hpp"

namespace tarsk::app {

// The text that becomes the reply's content.
struct TurnTranscript {
  std::mutex mutex;
  std::string text;
};

// One tool call of the turn; `order` is the first-seen number.
struct AcpToolCallRecord {
  std::string tool_call_id;
  std::string tool_name;
  std::string status;
  std::optional<std::string> input;
  std::optional<std::string> output;
  std::optional<std::string> approval_status;
  std::optional<std::string> approval_option_id;
  std::optional<std::string> approval_option_kind;
  std::optional<std::string> approval_label;
  std::uint64_t order = 0;
  bool operator==(const AcpToolCallRecord&) const = default;
};

struct ToolCallTable {
  std::mutex mutex;
  std::unordered_map<std::string, AcpToolCallRecord> records;
};

struct ForwarderInput {
  AppHandle app;
  std::string thread_id;
  std::string message_id;
  acp::EventReceiver events;
  std::shared_ptr<TurnTranscript> transcript;
  std::shared_ptr<ToolCallTable> tool_calls;
  core::DbPool db;
};

// Runs the forwarder on the calling thread until its end.
void forward_session_events(ForwarderInput input);

// A turn's task on a thread of its own, whose end can be waited for: the
// thread that waits learns whether it ended normally (an exception that
// escaped the body is caught there, its text kept).
class TurnTask {
 public:
  TurnTask() = default;
  explicit TurnTask(std::function<void()> body);
  TurnTask(TurnTask&&) noexcept = default;
  TurnTask& operator=(TurnTask&&) noexcept;
  TurnTask(const TurnTask&) = delete;
  TurnTask& operator=(const TurnTask&) = delete;
  // Joins a thread still running.
  ~TurnTask();

  // Waits for the end; the escaped exception's text when it ended
  // abnormally (also for a task never started).
  std::optional<std::string> wait();

 private:
  std::thread thread_;
  std::shared_ptr<std::optional<std::string>> failure_;
};

// The forwarder on a thread of its own.
TurnTask spawn_forwarder(ForwarderInput input);

// The open tool-call records of the table's state, then every record in
// first-seen order: a status that is not terminal ("error", "failed",
// "success", "canceled", "completed", "cancelled", ASCII case ignored)
// becomes `terminal_status`.
std::vector<AcpToolCallRecord> settle_tool_calls(ToolCallTable& table,
                                                 std::string_view terminal_status);
bool is_terminal_tool_status(std::string_view status);

}  // namespace tarsk::app
