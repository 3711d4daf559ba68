#pragma once

// What a built-in agent run does with the engine's stream: the display
// filter of the streamed events, the accumulated assistant content, the
// on-demand creation of the run's assistant message, the throttled snapshot
// of the content into that message, and tool display names.

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/dispatch/app_handle.hpp"
#include "core/db.hpp"
#include "core/inline_media_stream.hpp"

namespace tarsk::app {

// The server id of the tool executions an agent run records.
inline constexpr std::string_view kAgentToolServerId = "__agent_sdk__";

// The id of a run's assistant message, shared between the run task and the
// run's permission and ask-user callbacks. Readers take the shared lock; the
// one writer is `create_agent_assistant_message`.
class AssistantMessageIdCell {
 public:
  explicit AssistantMessageIdCell(std::optional<std::string> id = std::nullopt)
      : id_(std::move(id)) {}
  std::optional<std::string> get() const {
    std::shared_lock lock(mutex_);
    return id_;
  }
  void set(std::string id) {
    std::unique_lock lock(mutex_);
    id_ = std::move(id);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::string> id_;
};
using SharedAssistantMessageId = std::shared_ptr<AssistantMessageIdCell>;

// The display filter of one stream kind (text or thinking): inline image
// URIs become "[图片接收中]"; a tail of at most 10 bytes that may start one is
// held back until the next chunk.
using StreamDisplayBuffer = core::InlineImageRedactor;

// The text to show for this chunk; none when it is empty.
std::optional<std::string> display_stream_text(StreamDisplayBuffer& buffer, std::string_view chunk);
// The held-back tail when it is not empty; nothing when the phase ended
// inside an image (its rest is dropped).
std::optional<std::string> take_stream_buffer(StreamDisplayBuffer& buffer);
// Emits what the text buffer, then the thinking buffer, still holds.
void flush_agent_stream_buffers(const AppHandle& app, std::string_view conversation_id,
                                std::string_view run_id,
                                const std::optional<std::string>& assistant_message_id,
                                StreamDisplayBuffer& text, StreamDisplayBuffer& thinking);

// A fresh capture for one run or reply, staging into the private staging
// folder (core/inline_media_stream.hpp).
std::unique_ptr<core::InlineMediaStreamCapture> new_inline_media_capture();

// Appends the chunk through the capture; the capture's display text on
// failure (the content is then unchanged).
std::expected<void, std::string> append_agent_stream_text(core::InlineMediaStreamCapture& capture,
                                                          std::string& content,
                                                          std::string_view chunk);
// Appends without the capture; drops the capture's held-back text when no
// image is in progress (the caller's text supersedes it).
void append_agent_text_unfiltered(core::InlineMediaStreamCapture& capture, std::string& content,
                                  std::string_view text);

// "[图片接收中]" when the content still holds "data:image/" (any case), else
// the content.
std::string snapshot_content(std::string_view content);

// At most one snapshot every 300 ms.
class SnapshotThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  // True (and the time stored) for the first call and whenever 300 ms have
  // passed since the stored time.
  bool due(Clock::time_point now = Clock::now());

 private:
  std::optional<Clock::time_point> last_;
};

// What the run's assistant message is made of.
struct AgentAssistantMessageInputs {
  std::string conversation_id;
  std::optional<std::string> parent_message_id;
};

// The run's assistant message id: the run-local one when set; otherwise a
// new assistant message with `snapshot_content(content)` is created, its id
// recorded in `local_id` and `cell`, logged, announced with agent-message-id
// and counted in the conversation. None when the creation failed (a warning
// is logged; the next snapshot tries again).
std::optional<std::string> create_agent_assistant_message(
    const core::DbPool& db, const AppHandle& app, const AgentAssistantMessageInputs& inputs,
    std::string_view content, std::optional<std::string>& local_id, AssistantMessageIdCell& cell);

// Stores `snapshot_content(content)` as the message's content; a failure is
// logged ("Failed to persist agent stream snapshot") and dropped.
void persist_agent_stream_snapshot(const core::DbPool& db, std::string_view message_id,
                                   std::string_view content);
// create_agent_assistant_message, then the snapshot into it.
std::optional<std::string> save_agent_stream_snapshot(const core::DbPool& db, const AppHandle& app,
                                                      const AgentAssistantMessageInputs& inputs,
                                                      std::string_view content,
                                                      std::optional<std::string>& local_id,
                                                      AssistantMessageIdCell& cell);

// The label the run gave an engine tool name (MCP tools), else the name.
using ToolDisplayNames = std::map<std::string, std::string, std::less<>>;
std::string tool_display_name(const ToolDisplayNames& names, std::string_view tool_name);

}  // namespace tarsk::app
