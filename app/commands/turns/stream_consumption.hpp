#pragma once

// Reads one model call's chunk stream for a reply: emits its
// chat-stream-chunk events, builds the text to store (reasoning inside
// `<think data-tarsk="1">` markers, annotated with its duration at the end;
// inline images as pending placeholders), keeps the conversation's run
// entry current, and returns what the call produced with at most one
// failure. It never fails as a function.
//
// Waiting: every wait gets a fresh deadline (the first-packet time-out until
// the first item, the idle time-out after it; none when 0), and the cancel
// flag is read before each wait and at least every 100 ms during it; when
// both a cancellation and an item are there, the cancellation wins.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/turns/chat_stream_events.hpp"
#include "app/commands/turns/reply_bound.hpp"
#include "app/dispatch/app_handle.hpp"
#include "app/state/app_state.hpp"
#include "core/inline_media_stream.hpp"
#include "core/types/chat.hpp"
#include "providers/chunk_stream.hpp"

namespace tarsk::app {

inline constexpr std::chrono::milliseconds kCancelPollInterval{100};
// The longest a slow store puts the next one off (see `snapshot`).
inline constexpr std::chrono::milliseconds kLongestSnapshotWait{1500};

struct ConsumeStreamInput {
  AppHandle app;
  // The run registry's owner; null skips the run entry update.
  AppStatePtr state;
  ReplyIdentity id;
  CancelFlag cancel;
  // Absent: no limit.
  std::optional<std::chrono::seconds> first_packet_timeout;
  std::optional<std::chrono::seconds> idle_timeout;
  bool strip_reasoning = false;
  // Texts never to repeat in a failure message (the key in use).
  std::vector<std::string> secrets;
  // Where inline images are staged; empty: the default folder.
  std::filesystem::path staging_dir;
  // Hears the text to store so far, at most once per `snapshot_interval`
  // while the stream runs (later when a store took long, but never more
  // than kLongestSnapshotWait after the last one): the reply row keeps it,
  // so that a crash loses at most about the last two seconds of what the
  // user saw. It answers false when it could not store now (another writer
  // holds the database); it is then called again at the next piece, or
  // within 100 ms while the stream pauses. Empty: no snapshots.
  std::function<bool(std::string_view stored)> snapshot;
  std::chrono::milliseconds snapshot_interval{1000};
  // The text this call may still add to the reply (of kMaxReplyTextBytes);
  // past it the call fails with "reply_too_large".
  std::size_t max_text_bytes = kMaxReplyTextBytes;
};

struct ConsumedStream {
  std::optional<double> tokens_per_second;
  std::optional<std::uint64_t> first_token_latency_ms;
  std::optional<StreamFailure> failure;
  std::string content;
  std::optional<std::vector<core::ToolCall>> tool_calls;
  std::optional<core::TokenUsage> usage;
  std::vector<core::StagedInlineImage> staged_images;
};

// The tool calls with every inline image URI masked.
std::vector<core::ToolCall> tool_calls_for_display(const std::vector<core::ToolCall>& calls);

ConsumedStream consume_stream(providers::ChunkStream& stream, const ConsumeStreamInput& input);

}  // namespace tarsk::app
