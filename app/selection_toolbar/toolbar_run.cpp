/*
 * Keeps the current toolbar run and its history entry in step while an answer arrives, and writes
 * the events that describe it. Streamed text grows the run's output, an outcome sets the final
 * status and copies the run into the history, and a later store rewrites both copies. Changes are
 * looked up by request id, so a late call for a replaced run has no effect. The event writers work
 * from their payload alone and do not touch the toolbar state.
 */
#include "app/selection_toolbar/toolbar_run.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "app/selection_toolbar/toolbar_session.hpp"
#include "app/selection_toolbar/toolbar_state.hpp"
#include "base/unicode.hpp"
#include "core/types/content_cleaning.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {

namespace {

// The name tables are indexed by the enumerator's number, so their order must follow the enum:
// `FollowUp` is 1 and gives "follow_up".
constexpr std::array<std::string_view, 3> kModeNames = {"new_tool", "follow_up", "regenerate"};
constexpr std::array<std::string_view, 5> kStatusNames = {"started", "streaming", "completed",
                                                          "stopped", "error"};
// Kept apart from the status names because entry 1 differs: the kind is "delta" where the status
// is "streaming".
constexpr std::array<std::string_view, 5> kKindNames = {"started", "delta", "completed", "stopped",
                                                        "error"};

// The pointer leads into `state.run` and is good only until that is assigned again, so it must not
// outlive the caller's lock.
ToolbarRun* current_run(ToolbarState& state, std::string_view request_id) {
  if (!state.run || state.run->request_id != request_id) return nullptr;
  return &*state.run;
}

bool running(ToolbarRunStatus status) {
  return status == ToolbarRunStatus::Started || status == ToolbarRunStatus::Streaming;
}

// The first "<think" followed by ">" or a space, from `from` on.
std::size_t find_think_tag(std::string_view text, std::size_t from = 0) {
  constexpr std::string_view kTag = "<think";
  for (std::size_t at = text.find(kTag, from); at != std::string_view::npos;
       at = text.find(kTag, at + 1)) {
    const std::size_t next = at + kTag.size();
    // The next character decides: "<thinking>" has 'i' there and is passed over, and a "<think"
    // that ends the text does not count.
    if (next < text.size() && (text[next] == '>' || text[next] == ' ')) return at;
  }
  return std::string_view::npos;
}

}  // namespace

std::string_view as_str(ToolbarRunMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }
std::string_view as_str(ToolbarRunStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)];
}

bool append_toolbar_delta(ToolbarState& state, std::string_view request_id, std::string_view text) {
  ToolbarRun* run = current_run(state, request_id);
  // The status test keeps text out once an outcome is set; otherwise the run's output would drift
  // from the copy already archived.
  if (!run || run->cancel->load() || !running(run->status)) return false;
  run->output += text;
  run->status = ToolbarRunStatus::Streaming;
  return true;
}

bool set_toolbar_run_outcome(ToolbarState& state, std::string_view request_id,
                             ToolbarRunStatus status, std::optional<std::string> error) {
  ToolbarRun* run = current_run(state, request_id);
  if (!run || run->cancel->load()) return false;
  // Status and error must be set before archiving, which skips a run that still counts as running
  // and copies both fields into the entry.
  run->status = status;
  run->error = std::move(error);
  archive_toolbar_run(state, request_id);
  return true;
}

bool mark_toolbar_run_failed(ToolbarState& state, std::string_view request_id, std::string text) {
  return set_toolbar_run_outcome(state, request_id, ToolbarRunStatus::Error, std::move(text));
}

std::optional<std::string> toolbar_run_output(const ToolbarState& state,
                                              std::string_view request_id) {
  if (!state.run || state.run->request_id != request_id) return std::nullopt;
  return state.run->output;
}

void store_toolbar_run_output(ToolbarState& state, std::string_view request_id, std::string text) {
  ToolbarRun* run = current_run(state, request_id);
  if (!run) return;
  run->output = text;
  // Without a conversation there is no history entry to keep in step, and the run's own output is
  // already replaced.
  if (!state.conversation) return;
  for (auto& entry : state.conversation->history) {
    if (entry.request_id != request_id) continue;
    entry.output = text;
    // An error entry stays without answer text, which is how `toolbar_run_messages` knows to leave
    // it out of later requests.
    if (entry.status != ToolbarRunStatus::Error) entry.answer_text = strip_toolbar_think_text(text);
    break;
  }
}

void archive_toolbar_run(ToolbarState& state, std::string_view request_id) {
  ToolbarRun* run = current_run(state, request_id);
  if (!run || running(run->status)) return;
  ToolbarHistoryEntry entry;
  entry.request_id = run->request_id;
  entry.mode = run->mode;
  entry.user_input = run->user_input;
  entry.model_target = run->model_target;
  entry.status = run->status;
  entry.output = run->output;
  entry.error = run->error;
  // A failed run keeps its partial output in the entry but gets no answer text, so the model is
  // not shown it in later turns.
  if (run->status != ToolbarRunStatus::Error)
    entry.answer_text = strip_toolbar_think_text(run->output);
  if (!state.conversation) return;
  auto& history = state.conversation->history;
  // A regeneration carries the slot of the answer it replaces: with three entries and slot 2, the
  // last one is overwritten and the size stays 3. A slot beyond the end falls through to the
  // search by id.
  if (run->history_slot && *run->history_slot < history.size()) {
    history[*run->history_slot] = std::move(entry);
    return;
  }
  // Archiving the same run twice updates its entry and does not add a second one.
  for (auto& existing : history) {
    if (existing.request_id == entry.request_id) {
      existing = std::move(entry);
      return;
    }
  }
  history.push_back(std::move(entry));
}

// Closed sections go first, so a tag still found afterwards has no end:
// "<think>a</think>b<think>c" becomes "b<think>c" and then "b". `rest` only views `stripped`,
// hence the copy on return.
std::optional<std::string> strip_toolbar_think_text(std::string_view text) {
  std::string stripped = core::strip_think_blocks(text);
  std::string_view rest = stripped;
  if (auto open = find_think_tag(rest); open != std::string_view::npos) rest = rest.substr(0, open);
  rest = base::unicode::trim_white_space(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

template <typename Writer>
void write_model_target(const ModelTarget& target, Writer& out) {
  out.begin_object();
  out.key("provider_id");
  out.string(target.provider_id);
  out.key("model_id");
  out.string(target.model_id);
  out.end_object();
}

template <typename Writer>
void write_toolbar_run_event(const SelectionToolbarRunEvent& event, Writer& out) {
  using Kind = SelectionToolbarRunEvent::Kind;
  out.begin_object();
  out.key("kind");
  out.string(kKindNames[static_cast<std::size_t>(event.kind)]);
  out.key("request_id");
  out.string(event.request_id);
  out.key("selection_id");
  out.string(event.selection_id);
  switch (event.kind) {
    case Kind::Started:
      out.key("tool_id");
      out.string(event.tool_id);
      out.key("mode");
      out.string(as_str(event.mode));
      out.key("user_input");
      write_optional_string(out, event.user_input);
      // The "user_input" key is written for each started event, "model_target" only when there is
      // one.
      if (event.model_target) {
        out.key("model_target");
        write_model_target(*event.model_target, out);
      }
      break;
    case Kind::Delta:
      out.key("delta");
      // A missing text is sent as an empty string so that the "delta" key is present either way;
      // "error" below does the same, while "output" is left out.
      out.string(event.text.value_or(""));
      break;
    case Kind::Completed:
    case Kind::Stopped:
      if (event.text) {
        out.key("output");
        out.string(*event.text);
      }
      break;
    case Kind::Error:
      out.key("error");
      out.string(event.text.value_or(""));
      break;
  }
  out.end_object();
}

// The template bodies live in this source file, so other files can link only to the writer types
// instantiated here. A further writer type needs its own pair of lines.
template void write_model_target(const ModelTarget&, base::json::JsonTextWriter&);
template void write_model_target(const ModelTarget&, base::json::JsonTreeWriter&);
template void write_toolbar_run_event(const SelectionToolbarRunEvent&, base::json::JsonTextWriter&);
template void write_toolbar_run_event(const SelectionToolbarRunEvent&, base::json::JsonTreeWriter&);

bool emit_to_toolbar_window(platform::EventSink* events, std::string_view event,
                            const std::function<void(base::json::JsonTreeWriter&)>& write) {
  // With no sink `write` is not called at all, so it must not carry side effects the caller counts
  // on.
  if (!events) return false;
  base::json::JsonTreeWriter out;
  write(out);
  events->emit_to(kToolbarWindowLabel, event, out.take());
  return true;
}

bool emit_toolbar_run_event(platform::EventSink* events, const SelectionToolbarRunEvent& event) {
  // Capturing by reference is fine because the callback runs before the call returns.
  return emit_to_toolbar_window(events, kToolbarRunEvent, [&](base::json::JsonTreeWriter& out) {
    write_toolbar_run_event(event, out);
  });
}

void send_toolbar_run_event(platform::EventSink* events, const SelectionToolbarRunEvent& event) {
  (void)emit_toolbar_run_event(events, event);
}

}  // namespace tarsk::app
