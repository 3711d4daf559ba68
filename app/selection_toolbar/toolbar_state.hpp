#pragma once

// What the toolbar state lock guards: the session and its input, the
// current run with the session's conversation, the runtime status, the
// stored screenshot capture error and the remembered size of the result
// panel. The presentation lock, when held, is always taken before it; no
// other lock is taken while it is held, and no event is emitted or window
// touched under it.

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/selection_toolbar/runtime_status.hpp"
#include "app/selection_toolbar/toolbar_run.hpp"
#include "app/selection_toolbar/toolbar_session.hpp"

namespace tarsk::app {

// A screenshot capture's failure as the toolbar page shows it.
struct CaptureErrorPayload {
  std::string code;
  std::string detail;
  std::string language;
  std::string theme;
  bool operator==(const CaptureErrorPayload&) const = default;
};

struct ToolbarState {
  // The result panel's size as last recorded (logical pixels).
  std::optional<std::pair<double, double>> result_size;
  std::optional<SelectionToolbarSession> session;
  std::optional<ToolbarInput> input;  // the session's input
  std::optional<ToolbarRun> run;
  std::optional<ToolbarConversation> conversation;
  SelectionToolbarRuntimeStatus runtime_status;
  std::optional<CaptureErrorPayload> capture_error;
};

class ToolbarStateCell {
 public:
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  // The lock when it is free at once; an unlocked guard otherwise.
  std::unique_lock<std::mutex> try_lock() { return std::unique_lock(mutex_, std::try_to_lock); }
  // Only under the lock.
  ToolbarState& state() { return state_; }

 private:
  std::mutex mutex_;
  ToolbarState state_;
};

// Reads the status, brings its permission up to date and returns it.
SelectionToolbarRuntimeStatus refresh_runtime_status(ToolbarStateCell& cell);
// Writes the three fields; the platform and global dismissal are set too.
void set_runtime_status(ToolbarStateCell& cell, std::optional<ToolbarRuntimeError> last_error,
                        ToolbarPermission permission, ToolbarRuntimeState state);
// Moves to `error` with this code and message.
void report_toolbar_runtime_error(ToolbarStateCell& cell, std::string code, std::string message);

// Copies of what the state holds, for readers that must not keep the lock:
// the session, the run, the history (without the entry a streaming
// regeneration replaces and without the current run's own entry), the
// runtime status and the capture error.
struct ToolbarStateSnapshot {
  std::optional<SelectionToolbarSession> session;
  std::optional<ToolbarRun> run;
  std::vector<ToolbarHistoryEntry> history;
  SelectionToolbarRuntimeStatus runtime_status;
  std::optional<CaptureErrorPayload> capture_error;
  // Whether the session's input is a screenshot (false without a session).
  bool screenshot_input = false;
};
ToolbarStateSnapshot snapshot_toolbar_state(const ToolbarState& state);

inline constexpr std::string_view kInputNoLongerActive =
    "The selection toolbar input is no longer active";

// The input of the session with this selection id (compared byte for
// byte), or kInputNoLongerActive.
std::expected<const ToolbarInput*, std::string> require_session_input(
    const ToolbarState& state, std::string_view selection_id);
// The text input of that session; none for another id or a screenshot.
const SelectionObservation* find_session_input(const ToolbarState& state,
                                               std::string_view selection_id);
// Replaces the text input of that session; false (nothing changed) for
// another id or a screenshot.
bool replace_session_text_input(ToolbarState& state, std::string_view selection_id,
                                SelectionObservation observation);
// Sets that session's resolved placement and gives a copy of it; none
// (nothing changed) for another id.
std::optional<SelectionToolbarSession> set_session_placement(ToolbarState& state,
                                                             std::string_view selection_id,
                                                             core::ToolbarPlacement placement);

// {"runtime", "session", "run", "history", "capture_error"} as the snapshot
// command answers it.
template <typename Writer>
void write_toolbar_snapshot(const ToolbarStateSnapshot& snapshot, Writer& out);

}  // namespace tarsk::app
