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
//
// A turn is bounded: the transcript and the texts of the tool-call table
// together hold at most `max_text_bytes`. The event that would pass the
// bound is dropped, and with it every later text, thought, tool call, tool
// update and plan (an open thought block is still closed at the end); the
// turn's cancellation starts on a thread the forwarder owns (and joins
// before it ends), while the forwarder goes on draining the channel, and
// the transcript's `failure` tells the turn worker to store the turn as
// failed with `reply_too_large_text`. Each event costs the same however
// long the transcript already is: one element per tool call id and per plan
// review is kept by the ids written, not by a search of the transcript.

#include <cstddef>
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
#include "app/commands/turns/reply_bound.hpp"
#include "app/dispatch/app_handle.hpp"
#include "core/db.hpp"

namespace tarsk::acp {
class AcpRuntime;
}

namespace tarsk::app {

// The text that becomes the reply's content.
struct TurnTranscript {
  std::mutex mutex;
  std::string text;
  // Set by the forwarder when the turn passed its bound on text: the turn
  // fails with it, whatever the agent answered.
  std::optional<std::string> failure;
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
  // Cancels the thread's turn once it passed its bound (none: the turn is
  // only cut).
  std::shared_ptr<acp::AcpRuntime> runtime = nullptr;
  std::size_t max_text_bytes = kMaxReplyTextBytes;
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
