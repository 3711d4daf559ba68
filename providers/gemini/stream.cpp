/*
 * Turns the events of a streamed Gemini reply into chat chunks. Each event is parsed, checked for
 * an error, then split into answer text, thinking and tool calls. The finish reason and the latest
 * usage are kept in GeminiStreamState rather than treated as the end, so finish_gemini_stream has
 * to be called after the last event to give the closing chunk. One state must serve the whole
 * reply, since it also keeps the tool-call ids increasing.
 */
#include "providers/gemini/stream.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

#include "base/json/value.hpp"
#include "base/unicode.hpp"
#include "providers/chunk_stream.hpp"
#include "providers/openai_compat/stream_pieces.hpp"

namespace tarsk::providers {

std::uint64_t gemini_clock_nanos() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A count before 1970 is negative and would wrap to a huge number in the unsigned cast, so it
  // becomes 0.
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

std::string GeminiToolCallIds::next() {
  std::uint64_t now = clock_();
  // Holds the ids strictly increasing even if the clock stands still or steps back: readings of
  // 100, 100 and 90 give 100, 101 and 102.
  if (last_ && now <= *last_) now = *last_ + 1;
  last_ = now;
  return "gemini_" + std::to_string(now);
}

core::ToolCall gemini_tool_call(const GeminiFunctionCall& call, GeminiToolCallIds& ids) {
  core::ToolCall out;
  out.id = ids.next();
  out.type = "function";
  out.function.name = call.name;
  auto arguments = base::json::compact_strict(call.args.get());
  if (arguments) out.function.arguments = std::move(*arguments);
  return out;
}

core::Result<std::optional<core::ChatStreamChunk>> process_gemini_event(GeminiStreamState& state,
                                                                        std::string_view data) {
  const std::string_view trimmed = base::unicode::trim_white_space(data);
  if (trimmed.empty()) return std::nullopt;
  std::optional<GeminiResponse> quick;
  if (state.quick_reading) quick = state.quick.read(trimmed);
  // Nothing from the quick reader is not an error yet: the strict reader then reads the same text
  // and decides whether it is malformed.
  auto event = quick ? base::json::ReadResult<GeminiResponse>(std::move(*quick))
                     : read_gemini_response(trimmed);
  if (!event) return std::unexpected(core::CoreError::provider("Malformed stream event"));

  if (event->error) {
    const auto& error = event->error->get();
    std::string message = "Gemini stream error";
    if (error.is_object()) {
      auto it = error.find("message");
      if (it != error.end() && it->is_string()) message = it->get<std::string>();
    }
    return std::unexpected(core::CoreError::provider(std::move(message)));
  }

  // Comes before the candidates, so that a finish reason from the first candidate overwrites the
  // one set here.
  if (event->prompt_feedback) {
    const auto& feedback = event->prompt_feedback->get();
    if (feedback.is_object()) {
      auto it = feedback.find("blockReason");
      if (it != feedback.end() && it->is_string()) {
        const auto& reason = it->get_ref<const std::string&>();
        if (!reason.empty() && reason != "BLOCK_REASON_UNSPECIFIED") {
          state.pending_finish_reason = core::FinishReason::ContentFilter;
        }
      }
    }
  }

  std::string content;
  std::string thinking;
  std::vector<core::ToolCall> tool_calls;
  if (event->candidates && !event->candidates->empty()) {
    const GeminiCandidate& candidate = event->candidates->front();
    if (candidate.finish_reason) {
      state.pending_finish_reason = parse_gemini_finish_reason(*candidate.finish_reason);
    }
    if (candidate.content) {
      for (const GeminiPart& part : candidate.content->parts) {
        if (part.text) {
          (part.thought.value_or(false) ? thinking : content) += *part.text;
        }
        // Not an else: a part with both text and a call gives both.
        if (part.function_call)
          tool_calls.push_back(gemini_tool_call(*part.function_call, state.ids));
      }
    }
  }

  core::ChatStreamChunk chunk;
  if (event->usage_metadata) {
    chunk.usage = gemini_usage(*event->usage_metadata);
    state.last_usage = chunk.usage;
  }
  if (!content.empty()) chunk.content = std::move(content);
  if (!thinking.empty()) chunk.thinking = std::move(thinking);
  if (!tool_calls.empty()) chunk.tool_calls = std::move(tool_calls);
  return chunk;
}

core::Result<core::ChatStreamChunk> finish_gemini_stream(const GeminiStreamState& state) {
  // Without a finish reason the reply counts as cut off, even if text has already arrived.
  if (!state.pending_finish_reason) return std::unexpected(stream_ended_without_terminal_error());
  core::ChatStreamChunk chunk;
  chunk.done = true;
  chunk.finish_reason = state.pending_finish_reason;
  chunk.usage = state.last_usage;
  return chunk;
}

}  // namespace tarsk::providers
