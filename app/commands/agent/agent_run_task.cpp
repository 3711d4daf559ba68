/*
 * Drives one built-in agent run from the engine's first message to its stored, announced end. The
 * run function starts the engine query and passes each message to a task object, which appends
 * text and thinking to the transcript, sends masked events, keeps a database row per tool call and
 * snapshots the growing content. The loop ends when the channel closes or a handler returns false.
 * Completion then runs once: it settles the error, finishes staged images, finalizes the run in
 * the database, and after that sends the closing events and perhaps generates a title. All steps
 * share one state record, and the input outlives the task that refers to it.
 */
#include "app/commands/agent/agent_run_task.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <map>
#include <unordered_map>

#include "agent/permission.hpp"
#include "app/commands/agent/agent_events.hpp"
#include "app/commands/agent/agent_permission.hpp"
#include "app/commands/agent/agent_run_preparation.hpp"
#include "app/commands/agent/agent_transcript.hpp"
#include "app/commands/turns/chat_stream_events.hpp"
#include "app/commands/turns/conversation_runs.hpp"
#include "app/commands/turns/titles.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/redact.hpp"
#include "core/context/text_checks.hpp"
#include "core/inline_media_stream.hpp"
#include "core/media_refs.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/conversation/tool_execution_repo.hpp"
#include "core/repo/media/inline_media_migration.hpp"
#include "core/repo/media/inline_media_persistence.hpp"
#include "core/storage_paths.hpp"
#include "platform/event_sink.hpp"
#include "providers/request_context.hpp"

namespace tarsk::app {

namespace {

using Json = nlohmann::ordered_json;

// An app handle without a sink drops the event silently, so callers need no check of their own.
void emit_event(const AppHandle& app, std::string_view event, const Json& payload) {
  if (app.events != nullptr) app.events->emit(event, payload);
}

// Walks the value and masks image data in each string, at any depth. Numbers, booleans and null
// are copied, and object keys stay as they are: {"a":["data:image/png;base64,AA"],"n":3} keeps its
// shape and its 3, and only the string inside the array changes.
Json masked_json(const Json& value) {
  if (value.is_string()) return core::mask_inline_image_data(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(masked_json(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[key] = masked_json(item);
    return out;
  }
  return value;
}

struct RunState {
  // Declared before the transcript, which is built over it: members are destroyed in reverse
  // order, so the capture outlives its user.
  std::unique_ptr<core::InlineMediaStreamCapture> capture;
  std::unique_ptr<AgentTranscript> transcript;
  // Text and thinking each need a filter of their own. With a shared one, a tail held back from
  // thinking would come out in front of the next text chunk.
  StreamDisplayBuffer text_mask;
  StreamDisplayBuffer thinking_mask;
  std::optional<std::string> message_id;
  // Holds for one turn: set by a delta and cleared once the assistant message closing that turn is
  // handled. It tells whether that message repeats text that was already streamed.
  bool deltas_streamed = false;
  // Holds for the whole run. While it is false, the text of the final Result is the only content
  // there is and gets appended.
  bool content_written = false;
  bool result_received = false;
  std::string result_text;
  std::optional<cadrel::Usage> usage;
  std::uint32_t turns = 0;
  double cost = 0;
  std::optional<std::vector<cadrel::EngineMessage>> engine_messages;
  std::optional<std::string> run_error;
  // Kept apart from run_error because it is noted in the middle of a handler; completion turns it
  // into the run's error if no other came first.
  std::optional<std::string> capture_error;
  std::vector<cadrel::ToolUseBlock> pending;
  // Tool-use id to row id. An entry exists only when the row could be created, and it stays after
  // the call is closed, unlike the one in open_calls.
  std::unordered_map<std::string, std::string> execution_ids;
  // The calls whose rows are still open (no result yet): the tool-use id
  // with its label and, once started, when it started.
  struct OpenCall {
    std::string label;
    std::optional<std::chrono::steady_clock::time_point> started;
  };
  std::map<std::string, OpenCall> open_calls;
  std::vector<std::string> cancelled_calls;  // their labels, for the reply
  SnapshotThrottle throttle;
  std::size_t run_synced = 0;  // transcript bytes the run's entry holds
};

class RunTask {
 public:
  // Keeps a reference to the input, so the input must outlive the task; completion also moves the
  // admission out of it.
  explicit RunTask(AgentRunTaskInput& in)
      : in_(in),
        secrets_(providers::call_secret_texts(in.provider.provider_type, in.request_context)) {
    state_.capture = new_inline_media_capture();
    state_.transcript = std::make_unique<AgentTranscript>(*state_.capture, in.retrieval_blocks);
    state_.message_id = in.assistant_message_id;
  }

  // False when the loop must end.
  bool handle(const cadrel::SDKMessage& message);
  void complete(const std::optional<std::string>& crash);
  // Says whether the engine delivered a Result with no error noted so far. Media failures are
  // found later, during completion, and do not show here.
  bool ended_cleanly() const {
    return !state_.run_error && !state_.capture_error && state_.result_received;
  }

 private:
  const std::string message_id() const { return state_.message_id.value_or(""); }
  std::string redact(std::string_view text) const { return base::redact_secrets(text, secrets_); }
  // Turns a failed append into the state's capture error. Handlers then return false, which ends
  // the message loop and leaves the reporting to completion.
  bool capture_failed(const std::expected<void, std::string>& appended) {
    if (appended) return false;
    state_.capture_error = appended.error();
    return true;
  }
  std::string label(std::string_view name) const {
    return in_.tool_labels ? tool_display_name(*in_.tool_labels, name) : std::string(name);
  }
  // The run's entry is brought up to date before the event goes out, so whoever reads the entry on
  // receiving the event finds the text already in it. This happens even when the filter holds the
  // whole piece back and no event is sent.
  void stream_text(std::string_view piece) {
    sync_run();
    if (auto shown = display_stream_text(state_.text_mask, piece)) {
      emit_agent_stream_text(app(), {in_.conversation_id, in_.run_id, message_id(), *shown});
    }
  }
  void stream_thinking(std::string_view piece) {
    sync_run();
    if (auto shown = display_stream_text(state_.thinking_mask, piece)) {
      emit_agent_stream_thinking(app(), {in_.conversation_id, in_.run_id, message_id(), *shown});
    }
  }
  // The run's entry follows the transcript as a chat reply's follows its
  // text: streaming, with the text so far (what it had, plus what came, or
  // all of it anew when `whole` or the text was rewritten).
  void sync_run(bool whole = false) {
    // With no message yet there is nothing to attach the text to; run_synced stays as it is, and a
    // later call sends what was missed.
    if (!in_.state || !state_.message_id) return;
    const std::string& text = state_.transcript->text();
    // Compares lengths only. With 5 bytes synced and a text of 8, the last 3 are appended; with a
    // text of 3, or nothing synced yet, the whole text replaces the entry. A rewrite that does not
    // shorten the text goes unnoticed here, so such a caller passes `whole`.
    const bool append = !whole && state_.run_synced > 0 && state_.run_synced <= text.size();
    update_streaming_run(*in_.state, in_.conversation_id, in_.run_id, *state_.message_id,
                         append ? std::string_view(text).substr(state_.run_synced) : text,
                         append ? RunContent::append : RunContent::replace);
    state_.run_synced = text.size();
  }
  const AppHandle& app() const { return in_.app; }
  const core::DbPool& db() const { return in_.state->db; }
  AgentAssistantMessageInputs message_inputs() const {
    return {in_.conversation_id, in_.user_message_id};
  }
  void snapshot() { persist_agent_stream_snapshot(db(), message_id(), state_.transcript->text()); }

  // conversationId, assistantMessageId, toolUseId and toolName, masked.
  Json tool_event(std::string_view tool_use_id, std::string_view tool_name) const {
    Json payload;
    payload["conversationId"] = in_.conversation_id;
    payload["assistantMessageId"] = message_id();
    payload["toolUseId"] = core::mask_inline_image_data(tool_use_id);
    payload["toolName"] = core::mask_inline_image_data(label(tool_name));
    return payload;
  }

  bool on_delta(std::string_view piece, bool thinking);
  bool on_assistant(const cadrel::sdk::Assistant& message);
  bool write_tool_calls();
  std::optional<std::int64_t> call_duration(const std::string& tool_use_id) const;
  void close_open_calls();
  void on_tool_start(const cadrel::sdk::ToolStart& message);
  void on_permission_request(const cadrel::sdk::PermissionRequest& message);
  void on_tool_output(const cadrel::sdk::ToolOutput& message);
  void on_tool_result(const cadrel::sdk::ToolResult& message);
  bool on_result(const cadrel::sdk::Result& message);
  void on_stage(const cadrel::sdk::Stage& message);

  template <typename F>
  void with_connection(F&& f) {
    // Without a connection `f` is not called and nothing is reported: tool rows are best effort
    // and do not stop the run.
    if (auto conn = db().acquire()) f(**conn);
  }

  AgentRunTaskInput& in_;
  // The key's texts and the provider's header values.
  std::vector<std::string> secrets_;
  RunState state_;
};

// Appends first, then snapshots, then shows. The first call is always due, so the message is
// created, if that succeeds, before the first event needs its id. A failed append returns before
// anything of the piece is shown.
bool RunTask::on_delta(std::string_view piece, bool thinking) {
  state_.deltas_streamed = true;
  auto appended =
      thinking ? state_.transcript->append_thinking(piece) : state_.transcript->append_text(piece);
  if (capture_failed(appended)) return false;
  state_.content_written = true;
  if (state_.throttle.due()) {
    // Records a message it had to create in state_.message_id itself.
    (void)save_agent_stream_snapshot(db(), app(), message_inputs(), state_.transcript->text(),
                                     state_.message_id, *in_.assistant_cell);
  }
  if (thinking) {
    stream_thinking(piece);
  } else {
    stream_text(piece);
  }
  return true;
}

// Closes one turn. If no deltas came, the blocks are the turn's only source and are appended and
// streamed here in order. If they did come, the text is already in the transcript, so only the
// tool uses are collected and the text is reconciled with the blocks. In both cases the tool calls
// are written after the turn's text.
bool RunTask::on_assistant(const cadrel::sdk::Assistant& message) {
  const auto& blocks = message.message.content;
  if (!state_.deltas_streamed) {
    for (const auto& block : blocks) {
      if (const auto* text = std::get_if<cadrel::TextBlock>(&block)) {
        if (capture_failed(state_.transcript->append_text(text->text))) return false;
        state_.content_written = true;
        stream_text(text->text);
      } else if (const auto* thought = std::get_if<cadrel::ThinkingBlock>(&block)) {
        if (capture_failed(state_.transcript->append_thinking(thought->thinking))) return false;
        state_.content_written = true;
        stream_thinking(thought->thinking);
      } else if (const auto* use = std::get_if<cadrel::ToolUseBlock>(&block)) {
        state_.pending.push_back(*use);
      }
    }
  } else {
    for (const auto& block : blocks) {
      if (const auto* use = std::get_if<cadrel::ToolUseBlock>(&block))
        state_.pending.push_back(*use);
    }
    state_.transcript->reconcile_turn(blocks);
    // Reconciling may change bytes the entry already holds, which a comparison of lengths cannot
    // tell, so the entire text is sent.
    sync_run(true);
  }
  state_.deltas_streamed = false;
  // Not throttled: the turn's text is stored before the tool rows are created, and the second
  // snapshot below adds the tool entries.
  snapshot();
  if (!state_.pending.empty()) {
    // Thinking must be closed first, or the tool entries would land inside the still open thinking
    // block.
    if (capture_failed(state_.transcript->close_think())) return false;
    if (!write_tool_calls()) return false;
  }
  snapshot();
  state_.transcript->begin_turn();
  state_.pending.clear();
  return true;
}

// For each pending call creates the row, then the transcript entry, then the event. The row comes
// first because the other two carry its id; without a row the transcript uses the masked tool-use
// id and the event a null executionId.
bool RunTask::write_tool_calls() {
  for (const auto& use : state_.pending) {
    const std::string name = label(use.name);
    const std::string masked_id = core::mask_inline_image_data(use.id);
    const std::string masked_label = core::mask_inline_image_data(name);
    base::log::info(kAgentLogTarget,
                    "[agent] ToolUse in assistant message: {} ({}), assistantMsgId={}",
                    masked_label, masked_id,
                    state_.message_id ? "Some(\"" + *state_.message_id + "\")" : "None");
    std::string compact;
    // Serializing can throw, for instance on invalid UTF-8. The preview is then empty and the call
    // is still recorded and announced.
    try {
      compact = base::json::compact(use.input.get());
    } catch (...) {
      compact.clear();
    }
    const std::string preview = core::truncate_preview(compact);
    std::optional<std::string> row_id;
    with_connection([&](base::sqlite::Connection& conn) {
      auto created = core::create_tool_execution(conn, in_.conversation_id, state_.message_id,
                                                 kAgentToolServerId, name, preview, std::nullopt);
      if (created) row_id = created->id;
    });
    // Both maps are filled together and only for a real row. A call without one still gets its
    // events, but the later start, permission and result steps find nothing to update.
    if (row_id) {
      state_.execution_ids[use.id] = *row_id;
      state_.open_calls[use.id] = {name, std::nullopt};
    }
    const std::string summary =
        core::mask_inline_image_data(tool_call_summary(use.input.get(), name));
    const std::size_t before = state_.transcript->text().size();
    if (capture_failed(
            state_.transcript->append_tool_call(row_id.value_or(masked_id), name, summary))) {
      return false;
    }
    // Streams just what the append added: if the text was 120 bytes long before, the piece starts
    // at byte 120. It goes through the same filter as the model's own text.
    stream_text(std::string_view(state_.transcript->text()).substr(before));
    Json payload = tool_event(use.id, use.name);
    payload["input"] = masked_json(use.input.get());
    payload["executionId"] = row_id ? Json(*row_id) : Json();
    emit_event(app(), "agent-tool-use", payload);
  }
  return true;
}

void RunTask::on_tool_start(const cadrel::sdk::ToolStart& message) {
  const std::string name = label(message.tool_name);
  base::log::info(kAgentLogTarget, "[agent] ToolStart: {} ({})", name, message.tool_use_id);
  Json payload = tool_event(message.tool_use_id, message.tool_name);
  payload["input"] = masked_json(message.input.get());
  emit_event(app(), "agent-tool-start", payload);
  // The engine's stamp: this thread may handle the message well after the
  // call began.
  if (auto open = state_.open_calls.find(message.tool_use_id); open != state_.open_calls.end())
    open->second.started = message.started_at == std::chrono::steady_clock::time_point{}
                               ? std::chrono::steady_clock::now()
                               : message.started_at;
  if (auto row = state_.execution_ids.find(message.tool_use_id);
      row != state_.execution_ids.end()) {
    with_connection([&](base::sqlite::Connection& conn) {
      (void)core::update_tool_execution(conn, row->second, "running", std::nullopt, std::nullopt);
    });
  }
}

void RunTask::on_permission_request(const cadrel::sdk::PermissionRequest& message) {
  // The risk is classified from the engine's tool name, while the user sees the label the run gave
  // it. An empty session folder counts as none.
  AgentPermissionRequest request{
      .conversation_id = in_.conversation_id,
      .assistant_message_id = message_id(),
      .tool_use_id = message.tool_use_id,
      .tool_name = label(message.tool_name),
      .input = message.input,
      .risk_level = std::string(agent_tool_risk_level(message.tool_name)),
      .working_directory = std::nullopt};
  if (in_.session_cwd && !in_.session_cwd->empty()) request.working_directory = *in_.session_cwd;
  emit_agent_permission_request(app(), "agent-permission-request", request);
  if (auto row = state_.execution_ids.find(message.tool_use_id);
      row != state_.execution_ids.end()) {
    with_connection([&](base::sqlite::Connection& conn) {
      (void)core::update_tool_execution_approval(conn, row->second, "pending");
    });
  }
}

// Partial output is only passed on as an event; the row's preview comes from the final result.
void RunTask::on_tool_output(const cadrel::sdk::ToolOutput& message) {
  Json payload = tool_event(message.tool_use_id, message.tool_name);
  payload["content"] = core::mask_inline_image_data(message.content);
  emit_event(app(), "agent-tool-output", payload);
}

void RunTask::on_tool_result(const cadrel::sdk::ToolResult& message) {
  Json payload = tool_event(message.tool_use_id, message.tool_name);
  payload["content"] = core::mask_inline_image_data(message.content);
  payload["isError"] = message.is_error;
  emit_event(app(), "agent-tool-result", payload);
  if (auto row = state_.execution_ids.find(message.tool_use_id);
      row != state_.execution_ids.end()) {
    // Has to be read before the entry is erased below, since the start time lives in open_calls.
    const std::optional<std::int64_t> duration = call_duration(message.tool_use_id);
    // An error that comes back after the cancel is the cancel's.
    const bool cancelled = message.is_error && in_.cancel.stop_requested();
    if (auto open = state_.open_calls.find(message.tool_use_id); open != state_.open_calls.end()) {
      if (cancelled)
        state_.cancelled_calls.push_back(core::mask_inline_image_data(open->second.label));
      // Once erased, the call is no longer open, so completion neither closes its row a second
      // time nor lists its label twice.
      state_.open_calls.erase(open);
    }
    with_connection([&](base::sqlite::Connection& conn) {
      // The row gets a shortened preview in each case, and for an error the full content as its
      // error text too. A success that arrives after the cancel is still stored as a success.
      const std::string preview = core::truncate_preview(message.content);
      (void)core::close_tool_execution(
          conn, row->second,
          cancelled          ? kToolCallCancelledStatus
          : message.is_error ? "failed"
                             : "success",
          preview,
          message.is_error ? std::optional<std::string_view>(message.content) : std::nullopt,
          duration);
    });
  }
}

std::optional<std::int64_t> RunTask::call_duration(const std::string& tool_use_id) const {
  auto open = state_.open_calls.find(tool_use_id);
  if (open == state_.open_calls.end() || !open->second.started) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               *open->second.started)
      .count();
}

void RunTask::close_open_calls() {
  const bool cancelled = in_.cancel.stop_requested();
  for (const auto& [tool_use_id, call] : state_.open_calls) {
    if (cancelled) state_.cancelled_calls.push_back(core::mask_inline_image_data(call.label));
    auto row = state_.execution_ids.find(tool_use_id);
    if (row == state_.execution_ids.end()) continue;
    const std::optional<std::int64_t> duration = call_duration(tool_use_id);
    with_connection([&](base::sqlite::Connection& conn) {
      (void)core::close_tool_execution(
          conn, row->second, cancelled ? kToolCallCancelledStatus : "failed", std::nullopt,
          cancelled ? kToolCallCancelledText : kToolCallUnfinishedText, duration);
    });
  }
  // Cleared only after the loop, because the loop iterates over the map and call_duration looks
  // the same entries up.
  state_.open_calls.clear();
  if (!state_.cancelled_calls.empty())
    state_.transcript->text() += cancelled_tool_calls_note(state_.cancelled_calls);
}

bool RunTask::on_result(const cadrel::sdk::Result& message) {
  base::log::info(kAgentLogTarget, "[agent] Result: {} turns, cost ${:.4f}", message.num_turns,
                  message.cost_usd);
  state_.result_received = true;
  state_.result_text = core::mask_inline_image_data(message.text);
  // A run may deliver its answer only in the Result. It is appended then but not streamed; the
  // done event's text brings it to the display. When content was already written, appending would
  // show the answer twice.
  if (!state_.content_written && !message.text.empty()) {
    if (capture_failed(state_.transcript->append_text(message.text))) return false;
    state_.content_written = true;
  }
  state_.usage = message.usage;
  state_.turns = message.num_turns;
  state_.cost = message.cost_usd;
  state_.engine_messages = message.messages;
  return true;
}

void RunTask::on_stage(const cadrel::sdk::Stage& message) {
  // A retry wait needs both numbers, and the stage name is then ignored. Otherwise an unknown
  // name, such as "thinking", sends nothing.
  if (message.retry_attempt && message.retry_wait_ms) {
    emit_agent_status(
        app(), agent_retry_wait_payload(in_.conversation_id, in_.run_id, *message.retry_attempt,
                                        *message.retry_wait_ms));
    return;
  }
  if (auto stage = agent_run_stage_from_text(message.stage)) {
    emit_agent_stage(app(), in_.conversation_id, in_.run_id, *stage);
  }
}

// Dispatches on the message's type at compile time. Only the handlers that append content, and an
// engine error, can end the loop; the other kinds fall through to true.
bool RunTask::handle(const cadrel::SDKMessage& message) {
  using namespace cadrel::sdk;
  return std::visit(
      [&](const auto& m) -> bool {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, TextDelta>) {
          return on_delta(m.text, false);
        } else if constexpr (std::is_same_v<T, ThinkingDelta>) {
          return on_delta(m.thinking, true);
        } else if constexpr (std::is_same_v<T, Assistant>) {
          return on_assistant(m);
        } else if constexpr (std::is_same_v<T, ToolStart>) {
          on_tool_start(m);
        } else if constexpr (std::is_same_v<T, PermissionRequest>) {
          on_permission_request(m);
        } else if constexpr (std::is_same_v<T, ToolOutput>) {
          on_tool_output(m);
        } else if constexpr (std::is_same_v<T, ToolResult>) {
          on_tool_result(m);
        } else if constexpr (std::is_same_v<T, Result>) {
          return on_result(m);
        } else if constexpr (std::is_same_v<T, Status> || std::is_same_v<T, Progress>) {
          emit_agent_status_message(app(), in_.conversation_id, in_.run_id,
                                    core::mask_inline_image_data(redact(m.message)));
        } else if constexpr (std::is_same_v<T, Stage>) {
          on_stage(m);
        } else if constexpr (std::is_same_v<T, RateLimit>) {
          Json payload;
          payload["conversationId"] = in_.conversation_id;
          payload["retryAfterMs"] = m.retry_after_ms;
          payload["message"] = core::mask_inline_image_data(redact(m.message));
          emit_event(app(), "agent-rate-limit", payload);
        } else if constexpr (std::is_same_v<T, Error>) {
          // Secrets are removed before the text is logged or stored. The held-back tails go out
          // before the error is recorded, so the display shows all that came before it.
          const std::string text = redact(m.message);
          base::log::error(kAgentLogTarget, "[agent] Error: {}", text);
          flush_agent_stream_buffers(app(), in_.conversation_id, in_.run_id, state_.message_id,
                                     state_.text_mask, state_.thinking_mask);
          state_.run_error = core::mask_inline_image_data(text);
          return false;
        } else {
          base::log::debug(kAgentLogTarget, "[agent] unhandled SDKMessage: {}",
                           cadrel::debug_text(message));
        }
        return true;
      },
      message);
}

// The order matters: errors are settled first because they decide how thinking is closed and
// whether images are stored; the content must be final before the run is finalized; events come
// after that, so a listener reads the finished state.
void RunTask::complete(const std::optional<std::string>& crash) {
  auto& s = state_;
  close_open_calls();
  // The first cause wins: an engine error stays over a crash, a crash over a staging failure, and
  // the missing result is named only when nothing else explains the end.
  if (crash && !s.run_error)
    s.run_error = fmt::format("Agent task crashed unexpectedly: {}", *crash);
  if (s.capture_error && !s.run_error) {
    s.run_error = fmt::format("Failed to stage generated image: {}", *s.capture_error);
  }
  s.capture_error.reset();
  if (!s.run_error && !s.result_received) {
    s.run_error = "Agent ended unexpectedly without producing a result";
  }
  flush_agent_stream_buffers(app(), in_.conversation_id, in_.run_id, s.message_id, s.text_mask,
                             s.thinking_mask);
  const std::string id = message_id();
  std::optional<std::string> media_error;
  // A good run closes its thinking through the capture, where staging can still fail and must be
  // reported. After an error the marker is added past the capture, which cannot fail, so the text
  // still ends outside the block.
  if (s.transcript->think_open()) {
    if (!s.run_error) {
      if (auto closed = s.transcript->close_think(); !closed) {
        media_error =
            fmt::format("Failed to stage generated image for message {}: {}", id, closed.error());
      }
    } else {
      append_agent_text_unfiltered(*s.capture, s.transcript->text(), kThinkCloseMarker);
    }
  }
  std::vector<core::StagedInlineImage> staged;
  // Finishing returns text the capture still held back, which must join the transcript before the
  // content is read. The staged images are taken only on success.
  if (!s.run_error && !media_error) {
    auto finished = core::finish_inline_image_staging(*s.capture);
    if (finished) {
      s.transcript->text() += finished->content_text;
      staged = s.capture->take_staged();
    } else {
      media_error = fmt::format("Failed to finish generated image for message {}: {}", id,
                                finished.error().display());
    }
  }
  // Marks images that never arrived as failed, so the stored text does not keep showing them as
  // pending.
  if (media_error) s.transcript->text() = core::mark_failed_pending_media(s.transcript->text());
  const std::string final_content = s.transcript->text();
  std::string display;
  if (!s.run_error) {
    display = core::mask_inline_image_data(final_content);
    if (!final_content.empty()) {
      // The lambda gives TRY a function to return from: a failure lands in `stored` instead of
      // leaving completion. Staged images have their own storing call; without them the content
      // alone is passed. On failure `display` keeps the masked text.
      auto stored = [&]() -> core::Result<core::Message> {
        auto root = TRY(core::documents_root());
        auto conn = TRY(db().acquire());
        if (!staged.empty()) {
          return core::persist_staged_inline_media(*conn, root, id, final_content, staged);
        }
        return core::persist_inline_media_for_message(*conn, root, id, final_content);
      }();
      if (stored) {
        display = stored->content;
      } else {
        media_error = fmt::format("Failed to store generated image for message {}: {}", id,
                                  stored.error().display());
        base::log::error(kAgentLogTarget,
                         "Failed to materialize final agent inline media message_id={} error={}",
                         id, stored.error().display());
        // The next start's scan tries the move again.
        if (auto conn = db().acquire()) (void)core::drop_inline_media_scan_mark(**conn);
      }
    }
  }
  AgentRunFinalization fin;
  fin.admission = std::move(in_.admission);
  fin.assistant_message_id = s.message_id;
  // Set only after a run error, when the storing step above was skipped and the content still has
  // to be written.
  if (s.run_error) fin.final_content = core::mark_failed_pending_media(final_content);
  fin.engine_messages = s.engine_messages;
  fin.prompt_ids = in_.prompt_ids;
  // A media failure is reported only if the run itself had no error.
  fin.error = s.run_error ? s.run_error : media_error;
  fin.session_id = in_.session_id;
  if (s.usage) fin.usage = AgentRunUsage{s.usage->input_tokens, s.usage->output_tokens};
  fin.cost_usd = s.cost;
  fin.keep_stored_context = !in_.activate;
  fin.cancel_requested = in_.cancel.stop_requested();
  const AgentRunEnd end = finalize_agent_run(std::move(fin), db());
  // Removed only after finalizing has returned; if the process ends before that, the entry is
  // still there.
  if (in_.journal && s.message_id) in_.journal->remove(*s.message_id);

  // Done and error each have their event, and another outcome sends neither. The terminal event
  // below goes out for every outcome.
  if (end.outcome == ChatStreamOutcome::complete) {
    Json usage;
    usage["input_tokens"] = s.usage ? s.usage->input_tokens : 0;
    usage["output_tokens"] = s.usage ? s.usage->output_tokens : 0;
    Json payload;
    payload["conversationId"] = in_.conversation_id;
    payload["runId"] = in_.run_id;
    payload["assistantMessageId"] = id;
    payload["text"] = display;
    payload["usage"] = usage;
    payload["numTurns"] = s.turns;
    payload["costUsd"] = s.cost;
    emit_event(app(), kAgentDoneEvent, payload);
  } else if (end.outcome == ChatStreamOutcome::error) {
    emit_agent_error(app(), {in_.conversation_id, in_.run_id, id,
                             end.error ? core::mask_inline_image_data(*end.error)
                                       : std::string("Agent run failed")});
  }
  emit_chat_stream_terminal(app(), ChatStreamTerminal::make(in_.conversation_id, id, in_.stream_id,
                                                            end.outcome, end.error));

  // Comes after the terminal event, so the finished reply does not wait for the title. The
  // "generating" event sent with true is followed by one with false on each of the three branches:
  // generation failed, title saved, saving failed.
  if (end.outcome == ChatStreamOutcome::complete && in_.title_eligible &&
      in_.settings.auto_generate_title && in_.registry) {
    emit_conversation_title_generating(app(), in_.conversation_id, true, std::nullopt);
    TitleInput title_input{in_.turn_text, s.result_text,       in_.model_id,
                           in_.provider,  in_.request_context, in_.settings};
    auto title =
        generate_conversation_title(db(), in_.state->master_key, *in_.registry, title_input);
    if (!title) {
      base::log::warn(kAgentLogTarget, "[agent] Auto title generation failed: {}", title.error());
      emit_conversation_title_generating(app(), in_.conversation_id, false, title.error());
    } else {
      auto saved = [&]() -> core::Result<void> {
        auto conn = TRY(db().acquire());
        return core::update_conversation_title(*conn, in_.conversation_id, *title);
      }();
      if (saved) {
        emit_conversation_title_updated(app(), in_.conversation_id, *title);
        emit_conversation_title_generating(app(), in_.conversation_id, false, std::nullopt);
      } else {
        base::log::error(kAgentLogTarget, "[agent] Failed to update AI title: {}",
                         saved.error().display());
        emit_conversation_title_generating(
            app(), in_.conversation_id, false,
            fmt::format("Failed to save title: {}", saved.error().display()));
      }
    }
  }
}

}  // namespace

// Begins with a blank line to stand apart from the reply. Labels "Bash" and "Read" give "Cancelled
// while tool calls were running: Bash, Read"; a single one gives "a tool call was". The caller
// skips it for an empty list.
std::string cancelled_tool_calls_note(const std::vector<std::string>& labels) {
  std::string names;
  for (const auto& label : labels) {
    if (!names.empty()) names += ", ";
    names += label;
  }
  return fmt::format("\n\nCancelled while {} running: {}",
                     labels.size() == 1 ? "a tool call was" : "tool calls were", names);
}

std::string_view agent_tool_risk_level(std::string_view tool_name) {
  return agent::risk_label(agent::classify_tool_risk(tool_name));
}

void agent_run_task(AgentRunTaskInput input, std::stop_token stop) {
  base::log::info(kAgentLogTarget, "[agent] Background task started for conversation {} run {}",
                  input.conversation_id, input.run_id);
  // Links the owner's stop to the run's own cancel, so the rest of the code has one flag to look
  // at. If the stop was already requested, the callback runs right here, before the query starts.
  std::stop_callback owner_gone(stop, [cancel = input.cancel]() mutable { cancel.request_stop(); });
  RunTask task(input);
  std::optional<std::string> crash;
  try {
    // Lives inside the try block so that it is gone before completion starts, and no engine
    // message can arrive while the state is being settled.
    cadrel::Agent::Run run = input.agent->query(input.engine_prompt, input.cancel.get_token());
    while (auto message = run.messages.recv()) {
      if (!task.handle(*message)) break;
    }
    // A run that ended without a clean Result stops its engine first; the
    // channel closes when the run is dropped, then the loop thread joins.
    if (!task.ended_cleanly() && !input.cancel.stop_requested()) input.cancel.request_stop();
  } catch (const std::exception& e) {
    crash = e.what();
  } catch (...) {
    crash = "unknown failure";
  }
  // Has its own try, so that a standard exception during completion is logged and the guard below
  // is still released.
  try {
    task.complete(crash);
  } catch (const std::exception& e) {
    base::log::error(kAgentLogTarget, "[agent] Run completion failed: {}", e.what());
  }
  // Comes last, after the run is finalized, its events are sent and the title step is over.
  input.run_guard.release();
}

}  // namespace tarsk::app
