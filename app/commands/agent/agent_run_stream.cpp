/*
 * Turns the engine's streamed chunks into display pieces, accumulated reply text and stored
 * snapshots of the assistant message. Chunks pass through display buffers, which may hold text
 * back until a flush, while the reply text goes through a capture that handles inline images. The
 * assistant message is created on the first save and its id kept in the caller's local_id and in a
 * shared cell, so later saves update the same row. Failed database writes for creation and
 * snapshots are logged and not returned as error text.
 */
#include "app/commands/agent/agent_run_stream.hpp"

#include <nlohmann/json.hpp>

#include "app/commands/agent/agent_events.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/result.hpp"
#include "core/inline_media.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/conversation/message_repo.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kAgentTarget = "tarsk_lib::commands::agent";
// Shortest time between two snapshots that the throttle lets through.
constexpr auto kSnapshotInterval = std::chrono::milliseconds(300);

}  // namespace

std::optional<std::string> display_stream_text(StreamDisplayBuffer& buffer,
                                               std::string_view chunk) {
  return buffer.push(chunk);
}

std::optional<std::string> take_stream_buffer(StreamDisplayBuffer& buffer) {
  std::string held = buffer.finish();
  // An empty rest becomes no value, so the flush below sends no event without text.
  if (held.empty()) return std::nullopt;
  return held;
}

void flush_agent_stream_buffers(const AppHandle& app, std::string_view conversation_id,
                                std::string_view run_id,
                                const std::optional<std::string>& assistant_message_id,
                                StreamDisplayBuffer& text, StreamDisplayBuffer& thinking) {
  // The id is sent as an empty string when no assistant message exists yet.
  auto piece = [&](std::string held) {
    return AgentStreamPiece{std::string(conversation_id), std::string(run_id),
                            assistant_message_id.value_or(""), std::move(held)};
  };
  // Held reply text goes out before held thinking, and each buffer is finished even if the other
  // had nothing.
  if (auto held = take_stream_buffer(text)) emit_agent_stream_text(app, piece(std::move(*held)));
  if (auto held = take_stream_buffer(thinking))
    emit_agent_stream_thinking(app, piece(std::move(*held)));
}

std::unique_ptr<core::InlineMediaStreamCapture> new_inline_media_capture() {
  return std::make_unique<core::InlineMediaStreamCapture>();
}

std::expected<void, std::string> append_agent_stream_text(core::InlineMediaStreamCapture& capture,
                                                          std::string& content,
                                                          std::string_view chunk) {
  auto out = core::stream_inline_image_to_staging(capture, chunk);
  // On an error nothing is appended, so content stays as it was before the chunk.
  if (!out) return std::unexpected(out.error().display());
  content += out->content_text;
  return {};
}

void append_agent_text_unfiltered(core::InlineMediaStreamCapture& capture, std::string& content,
                                  std::string_view text) {
  content += text;
  // The held text is kept while an image is still being received and cleared otherwise.
  if (!capture.image_in_progress()) capture.clear_held_text();
}

std::string snapshot_content(std::string_view content) {
  // A single image start replaces the whole text with the marker, so raw image data is not written
  // to the message row.
  if (core::find_data_image_start(content)) return std::string(core::kImageReceivingMarker);
  return std::string(content);
}

bool SnapshotThrottle::due(Clock::time_point now) {
  // The first call is due because no time is recorded yet. The time moves only when a call is due:
  // calls at 0, 100, 299 and 300 ms are due at 0 and 300, and the next is due from 600.
  if (last_ && now - *last_ < kSnapshotInterval) return false;
  last_ = now;
  return true;
}

std::optional<std::string> create_agent_assistant_message(
    const core::DbPool& db, const AppHandle& app, const AgentAssistantMessageInputs& inputs,
    std::string_view content, std::optional<std::string>& local_id, AssistantMessageIdCell& cell) {
  // Makes repeated calls harmless: once the id is known, no second message, event or count
  // follows.
  if (local_id) return local_id;
  auto created = [&]() -> core::Result<core::Message> {
    auto conn = TRY(db.acquire());
    return core::create_message(
        *conn, inputs.conversation_id, core::MessageRole::assistant, snapshot_content(content), {},
        inputs.parent_message_id ? std::optional<std::string_view>(*inputs.parent_message_id)
                                 : std::nullopt,
        0);
  }();
  if (!created) {
    base::log::warn(kAgentTarget, "[agent] Failed to create assistant message: {}",
                    created.error().display());
    // Both id holders stay unset, so the next save tries to create the message again.
    return std::nullopt;
  }
  // Both ids are set before the event is sent, so whoever reacts to it can already find the id in
  // the cell.
  local_id = created->id;
  cell.set(created->id);
  base::log::info(kAgentTarget, "[agent] Created assistant message: {}", created->id);
  emit_agent_message_id(app, inputs.conversation_id, created->id);
  // The count is best effort: a failure here is ignored, and the stored message keeps its id and
  // is returned.
  if (auto conn = db.acquire()) (void)core::increment_message_count(**conn, inputs.conversation_id);
  return created->id;
}

void persist_agent_stream_snapshot(const core::DbPool& db, std::string_view message_id,
                                   std::string_view content) {
  auto stored = [&]() -> core::Result<void> {
    auto conn = TRY(db.acquire());
    TRY(core::update_message_record(*conn, message_id, snapshot_content(content)));
    return {};
  }();
  // The failure ends here in the log, so the caller can carry on and a later snapshot can still
  // store the full text.
  if (!stored) {
    base::log::error(
        kAgentTarget, "{}",
        base::log::log_line("Failed to persist agent stream snapshot",
                            {{"message_id", message_id}, {"error", stored.error().display()}}));
  }
}

std::optional<std::string> save_agent_stream_snapshot(const core::DbPool& db, const AppHandle& app,
                                                      const AgentAssistantMessageInputs& inputs,
                                                      std::string_view content,
                                                      std::optional<std::string>& local_id,
                                                      AssistantMessageIdCell& cell) {
  auto id = create_agent_assistant_message(db, app, inputs, content, local_id, cell);
  // Skipped when creation failed. On the first save the row has just been created with this
  // content; on later ones this update is what brings it up to date.
  if (id) persist_agent_stream_snapshot(db, *id, content);
  return id;
}

std::string tool_display_name(const ToolDisplayNames& names, std::string_view tool_name) {
  auto it = names.find(tool_name);
  // A tool without a label is shown under its engine name.
  return it != names.end() ? it->second : std::string(tool_name);
}

}  // namespace tarsk::app
