#include "app/selection_toolbar/toolbar_state.hpp"

#include "base/json/writer.hpp"

namespace tarsk::app {

SelectionToolbarRuntimeStatus refresh_runtime_status(ToolbarStateCell& cell) {
  auto lock = cell.lock();
  auto& status = cell.state().runtime_status;
  status.permission = current_toolbar_permission();
  return status;
}

void set_runtime_status(ToolbarStateCell& cell, std::optional<ToolbarRuntimeError> last_error,
                        ToolbarPermission permission, ToolbarRuntimeState state) {
  auto lock = cell.lock();
  auto& status = cell.state().runtime_status;
  status.last_error = std::move(last_error);
  status.permission = permission;
  status.state = state;
  status.platform = ToolbarPlatform::Linux;
  status.global_dismissal_supported = true;
}

void report_toolbar_runtime_error(ToolbarStateCell& cell, std::string code, std::string message) {
  auto refreshed = refresh_runtime_status(cell);
  set_runtime_status(cell, ToolbarRuntimeError{std::move(code), std::move(message)},
                     refreshed.permission, ToolbarRuntimeState::Error);
}

ToolbarStateSnapshot snapshot_toolbar_state(const ToolbarState& state) {
  ToolbarStateSnapshot out;
  out.session = state.session;
  out.run = state.run;
  out.runtime_status = state.runtime_status;
  out.capture_error = state.capture_error;
  out.screenshot_input =
      state.session && state.input && std::holds_alternative<ScreenshotInput>(*state.input);
  if (!state.conversation) return out;
  const ToolbarRun* run = state.run ? &*state.run : nullptr;
  // A regeneration still under way replaces the entry at its slot.
  const bool slot_filter =
      run && run->mode == ToolbarRunMode::Regenerate &&
      (run->status == ToolbarRunStatus::Started || run->status == ToolbarRunStatus::Streaming) &&
      run->history_slot;
  const auto& history = state.conversation->history;
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (slot_filter && i == *run->history_slot) continue;
    if (run && history[i].request_id == run->request_id) continue;
    ToolbarHistoryEntry entry = history[i];
    entry.answer_text.reset();  // not part of what readers see
    out.history.push_back(std::move(entry));
  }
  return out;
}

std::expected<const ToolbarInput*, std::string> require_session_input(
    const ToolbarState& state, std::string_view selection_id) {
  if (!state.session || !state.input || state.session->selection_id != selection_id) {
    return std::unexpected(std::string(kInputNoLongerActive));
  }
  return &*state.input;
}

const SelectionObservation* find_session_input(const ToolbarState& state,
                                               std::string_view selection_id) {
  auto input = require_session_input(state, selection_id);
  if (!input) return nullptr;
  return std::get_if<SelectionObservation>(*input);
}

bool replace_session_text_input(ToolbarState& state, std::string_view selection_id,
                                SelectionObservation observation) {
  if (!find_session_input(state, selection_id)) return false;
  state.input = std::move(observation);
  return true;
}

std::optional<SelectionToolbarSession> set_session_placement(ToolbarState& state,
                                                             std::string_view selection_id,
                                                             core::ToolbarPlacement placement) {
  if (!state.session || state.session->selection_id != selection_id) return std::nullopt;
  state.session->resolved_placement = placement;
  return state.session;
}

namespace {

// What a run and a finished run both write after their ids and mode.
template <typename Writer>
void write_run_tail(Writer& out, const std::optional<std::string>& user_input,
                    const std::optional<ModelTarget>& model_target, ToolbarRunStatus status,
                    const std::string& output, const std::optional<std::string>& error) {
  out.key("user_input");
  write_optional_string(out, user_input);
  if (model_target) {
    out.key("model_target");
    write_model_target(*model_target, out);
  }
  out.key("status");
  out.string(as_str(status));
  out.key("output");
  out.string(output);
  out.key("error");
  write_optional_string(out, error);
}

}  // namespace

template <typename Writer>
void write_toolbar_snapshot(const ToolbarStateSnapshot& snapshot, Writer& out) {
  out.begin_object();
  out.key("runtime");
  write_runtime_status(snapshot.runtime_status, out);
  out.key("session");
  if (snapshot.session) {
    write_toolbar_session(*snapshot.session, out);
  } else {
    out.null();
  }
  out.key("run");
  if (const auto& run = snapshot.run) {
    out.begin_object();
    out.key("request_id");
    out.string(run->request_id);
    out.key("selection_id");
    out.string(run->selection_id);
    out.key("tool_id");
    out.string(run->tool_id);
    out.key("mode");
    out.string(as_str(run->mode));
    write_run_tail(out, run->user_input, run->model_target, run->status, run->output, run->error);
    out.end_object();
  } else {
    out.null();
  }
  out.key("history");
  out.begin_array();
  for (const auto& entry : snapshot.history) {
    out.begin_object();
    out.key("request_id");
    out.string(entry.request_id);
    out.key("mode");
    out.string(as_str(entry.mode));
    write_run_tail(out, entry.user_input, entry.model_target, entry.status, entry.output,
                   entry.error);
    out.end_object();
  }
  out.end_array();
  out.key("capture_error");
  if (const auto& error = snapshot.capture_error) {
    out.begin_object();
    out.key("code");
    out.string(error->code);
    out.key("detail");
    out.string(error->detail);
    out.key("language");
    out.string(error->language);
    out.key("theme");
    out.string(error->theme);
    out.end_object();
  } else {
    out.null();
  }
  out.end_object();
}

template void write_toolbar_snapshot(const ToolbarStateSnapshot&, base::json::JsonTextWriter&);

}  // namespace tarsk::app
