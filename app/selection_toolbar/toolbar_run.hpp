#pragma once

// The answer of a toolbar tool run, kept in memory beside the toolbar
// session: the current run, the conversation of the session with the
// history of finished answers, the operations that change them, the rule
// that turns an answer into plain answer text, and the payload of
// "selection-toolbar://run". Every operation here runs with the toolbar
// state lock held by the caller and returns before any event is emitted;
// an operation naming another request id (or, for appends and outcomes, a
// cancelled run) changes nothing and reports refusal.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "core/types/chat.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {

struct ToolbarState;

enum class ToolbarRunMode { NewTool, FollowUp, Regenerate };
enum class ToolbarRunStatus { Started, Streaming, Completed, Stopped, Error };
std::string_view as_str(ToolbarRunMode mode);      // "new_tool", "follow_up", "regenerate"
std::string_view as_str(ToolbarRunStatus status);  // "started", …, "error"

struct ModelTarget {
  std::string provider_id;
  std::string model_id;
  bool operator==(const ModelTarget&) const = default;
};

struct ToolbarRun {
  std::string request_id;
  std::string selection_id;
  std::string tool_id;
  ToolbarRunMode mode = ToolbarRunMode::NewTool;
  std::optional<std::string> user_input;
  std::optional<ModelTarget> model_target;
  ToolbarRunStatus status = ToolbarRunStatus::Started;
  std::string output;  // the answer so far, think markup included
  std::optional<std::string> error;
  // Shared with the stream task, which reads it without the lock.
  CancelFlag cancel = new_cancel_flag();
  std::optional<std::size_t> history_slot;
};

struct ToolbarHistoryEntry {
  std::string request_id;
  ToolbarRunMode mode = ToolbarRunMode::NewTool;
  std::optional<std::string> user_input;
  std::optional<ModelTarget> model_target;
  ToolbarRunStatus status = ToolbarRunStatus::Completed;  // completed, stopped or error
  std::string output;
  std::optional<std::string> answer_text;
  std::optional<std::string> error;
  bool operator==(const ToolbarHistoryEntry&) const = default;
};

struct ToolbarConversation {
  core::ChatRequest base_request;  // its message list empty
  std::string provider_id;
  core::ChatContent first_content;
  std::string selection_id;
  std::string tool_id;
  std::vector<ToolbarHistoryEntry> history;
};

// Appends streamed text to the current run when it has this request id, is
// not cancelled and is started or streaming; it is then streaming.
bool append_toolbar_delta(ToolbarState& state, std::string_view request_id, std::string_view text);
// Sets `Completed` or `Error` (with its text) and archives the run, unless
// the run is not current or cancelled.
bool set_toolbar_run_outcome(ToolbarState& state, std::string_view request_id,
                             ToolbarRunStatus status, std::optional<std::string> error);
// `set_toolbar_run_outcome` with `Error` and the text, under the lock.
bool mark_toolbar_run_failed(ToolbarState& state, std::string_view request_id, std::string text);
// A copy of the current run's output when it has this request id.
std::optional<std::string> toolbar_run_output(const ToolbarState& state,
                                              std::string_view request_id);
// Replaces the output of the run and of its history entry (and the entry's
// answer text, unless it is an error entry).
void store_toolbar_run_output(ToolbarState& state, std::string_view request_id, std::string text);
// Writes a finished current run with this request id into the history: at
// its slot, else over the entry of the same request id, else at the end.
void archive_toolbar_run(ToolbarState& state, std::string_view request_id);

// The answer without its think sections (closed ones removed, an unclosed
// one cut off with what follows), trimmed; none when nothing is left.
std::optional<std::string> strip_toolbar_think_text(std::string_view text);

// The payload of "selection-toolbar://run".
struct SelectionToolbarRunEvent {
  enum class Kind { Started, Delta, Completed, Stopped, Error };
  Kind kind = Kind::Started;
  std::string request_id;
  std::string selection_id;
  // started
  std::string tool_id;
  ToolbarRunMode mode = ToolbarRunMode::NewTool;
  std::optional<std::string> user_input;
  std::optional<ModelTarget> model_target;
  // delta: the text to append; completed and stopped: the output, when
  // there is one; error: the failure text.
  std::optional<std::string> text;
};

inline constexpr std::string_view kToolbarRunEvent = "selection-toolbar://run";

// {"kind", then the kind's keys in order}.
template <typename Writer>
void write_toolbar_run_event(const SelectionToolbarRunEvent& event, Writer& out);
template <typename Writer>
void write_model_target(const ModelTarget& target, Writer& out);

// Sends an event to the toolbar window only, its payload written by
// `write`; false when there is nowhere to send it.
bool emit_to_toolbar_window(platform::EventSink* events, std::string_view event,
                            const std::function<void(base::json::JsonTreeWriter&)>& write);

// Sends the event to the toolbar window only; false when it cannot be
// written or there is nowhere to send it.
bool emit_toolbar_run_event(platform::EventSink* events, const SelectionToolbarRunEvent& event);
// The same, the outcome ignored.
void send_toolbar_run_event(platform::EventSink* events, const SelectionToolbarRunEvent& event);

}  // namespace tarsk::app
