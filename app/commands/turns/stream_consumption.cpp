/*
 * Reads one model iteration from a chunk stream to its end and returns the text, tool calls,
 * usage, timing and, if it went wrong, a failure. consume_stream waits in short polls so that
 * cancellation and time limits are noticed, and passes each piece to a Reader, which holds the
 * state of that one call. on_piece turns reasoning and visible text into one tagged text, routes
 * it through the inline image capture, then updates the snapshot, the run entry and the event
 * listeners in that order. After the loop the text is completed even on failure or cancellation,
 * so that the partial reply can still be kept.
 */
#include "app/commands/turns/stream_consumption.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/commands/turns/conversation_runs.hpp"
#include "base/log.hpp"
#include "base/redact.hpp"
#include "core/think_tags.hpp"
#include "core/types/content_cleaning.hpp"

namespace tarsk::app {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kStreamConsumptionLogTarget = "tarsk_lib::commands::conversations";
constexpr std::string_view kThinkClose = "\n</think>\n\n";

// A null flag counts as not cancelled.
bool consumption_cancel_set(const CancelFlag& flag) { return flag && flag->load(); }

// State of one consume_stream call. It keeps a reference to the input, which must outlive it; `in`
// is declared first because the initialiser of next_snapshot reads it.
struct Reader {
  const ConsumeStreamInput& in;
  std::unique_ptr<core::InlineMediaStreamCapture> capture;
  core::ThinkTagSplitter splitter;
  // The reply as it is to be stored, think tags included; it may differ from the display text sent
  // in events.
  std::string stored;
  std::optional<core::TokenUsage> usage;
  std::optional<std::vector<core::ToolCall>> tool_calls;
  std::optional<StreamFailure> failure;
  Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> first_token;
  bool reasoning_open = false;
  std::optional<Clock::time_point> reasoning_start;
  // One entry in milliseconds per closed reasoning block, in the order of the blocks in `stored`.
  std::vector<std::uint64_t> durations;
  Clock::time_point next_snapshot = Clock::now() + in.snapshot_interval;
  std::size_t run_synced = 0;  // of `stored`, in the run entry
  bool snapshot_due = false;   // stored text not yet heard by the snapshot

  explicit Reader(const ConsumeStreamInput& input) : in(input) {
    capture = input.staging_dir.empty()
                  ? std::make_unique<core::InlineMediaStreamCapture>()
                  : std::make_unique<core::InlineMediaStreamCapture>(input.staging_dir);
  }

  // Only records the failure; the caller still has to stop reading. The text gathered so far stays
  // in `stored`.
  void fail(std::string message, std::string_view kind,
            std::optional<std::uint64_t> timeout = std::nullopt) {
    failure = make_stream_failure(in.id, std::move(message), kind, timeout);
  }

  // Appends the closing tag to `out`, which is the piece's output while streaming and `stored`
  // itself when the stream broke off inside a block.
  void close_reasoning(std::string& out) {
    const auto now = Clock::now();
    durations.push_back(reasoning_start ? static_cast<std::uint64_t>(
                                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  now - *reasoning_start)
                                                  .count())
                                        : 0);
    out += kThinkClose;
    reasoning_open = false;
    reasoning_start.reset();
  }

  // Hands the stored text to the snapshot when it has grown and the
  // interval has passed since the last one. A snapshot that could not store
  // stays due, and is tried again at the next call.
  // A long text costs more to store: the next snapshot waits up to ten times
  // as long as this one took, so that storing takes about a tenth of the
  // reply's time at most; but never longer than kLongestSnapshotWait, which
  // bounds what a crash loses.
  void maybe_snapshot() {
    if (!in.snapshot || !snapshot_due) return;
    const auto now = Clock::now();
    if (now < next_snapshot) return;
    if (!in.snapshot(stored)) return;
    snapshot_due = false;
    const auto took = Clock::now() - now;
    // The wait counts from the end of the storing, not its start. With an interval of 1 s, a
    // snapshot that took 300 ms puts the next one 3 s later, while one that took 20 ms leaves the
    // 1 s. The outer max lets the configured interval win even over the longest wait.
    next_snapshot = Clock::now() + std::max<Clock::duration>(
                                       in.snapshot_interval,
                                       std::min<Clock::duration>(took * 10, kLongestSnapshotWait));
  }

  // One piece; false when the call ends here.
  bool on_piece(core::ChatStreamChunk piece) {
    const bool final_piece = piece.done;
    std::optional<std::string> visible;
    if (piece.content) {
      visible = in.strip_reasoning ? splitter.push(*piece.content) : *piece.content;
    }
    std::string output;
    bool carried_reasoning = false;
    // With strip_reasoning the separate reasoning field is ignored here, so no block is opened and
    // no duration is recorded.
    if (!in.strip_reasoning && piece.thinking && !piece.thinking->empty()) {
      if (!first_token) first_token = Clock::now();
      if (!reasoning_open) {
        // Reasoning may start again after visible text; the blank line sets the new block apart
        // from what came before.
        if (!stored.empty()) output += "\n\n";
        output += core::kLiveThinkOpening;
        output += '\n';
        reasoning_open = true;
        reasoning_start = Clock::now();
      }
      output += *piece.thinking;
      carried_reasoning = true;
    }
    if (visible && !visible->empty()) {
      if (!first_token) first_token = Clock::now();
      // A piece carrying both kinds gives the reasoning first, then the closing tag, then the
      // visible text, so the answer never lands inside the block.
      if (reasoning_open) close_reasoning(output);
      output += *visible;
    }
    if (final_piece && reasoning_open) close_reasoning(output);

    // The capture returns two texts: content_text goes into `stored`, display_text into the event.
    auto captured = core::stream_inline_image_to_staging(*capture, output);
    if (!captured) {
      fail("Failed to stage generated image: " + captured.error().display(),
           "media_stream_capture_error");
      return false;
    }
    // The capture may still hold back text at the end; its tail has to be joined before the size
    // and emptiness checks below.
    if (final_piece) {
      auto tail = core::finish_inline_image_staging(*capture);
      if (!tail) {
        fail("Failed to finish generated image: " + tail.error().display(),
             "media_stream_capture_error");
        return false;
      }
      captured->content_text += tail->content_text;
      captured->display_text += tail->display_text;
    }

    stored += captured->content_text;
    // Checked after appending, so `stored` can exceed the limit by the last piece, and that text
    // is kept with the failure.
    if (stored.size() > in.max_text_bytes) {
      base::log::warn(kStreamConsumptionLogTarget,
                      "[consume_stream] Reply text passed {} bytes; the stream is stopped",
                      in.max_text_bytes);
      fail(reply_too_large_text(kMaxReplyTextBytes), "reply_too_large");
      return false;
    }
    // Later values replace earlier ones; neither usage nor tool calls are summed or merged across
    // pieces.
    if (piece.usage) usage = piece.usage;
    if (piece.tool_calls) tool_calls = piece.tool_calls;
    const bool has_calls = tool_calls && !tool_calls->empty();
    if (final_piece) {
      // Calls cut off by the output limit may have incomplete arguments, so the iteration fails
      // instead of handing them on. Calls from an earlier piece count as well.
      if (piece.finish_reason == core::FinishReason::OutputLimit && has_calls) {
        fail("Output limit reached before tool calls completed", "incomplete_tool_calls");
        return false;
      }
      if (piece.finish_reason == core::FinishReason::ContentFilter) {
        fail("Provider filtered the response", "content_filter");
        return false;
      }
      // A reply without text is valid as long as it asks for tools.
      if (stored.empty() && !has_calls) {
        fail("Provider returned empty response", "empty_response");
        base::log::warn(kStreamConsumptionLogTarget,
                        "[consume_stream] Empty response from provider");
        return false;
      }
    }

    core::ChatStreamChunk event;
    if (!captured->display_text.empty()) event.content = std::move(captured->display_text);
    // The reasoning text already travels in the content between think tags; the empty string only
    // marks that this piece carried some.
    if (carried_reasoning) event.thinking = std::string();
    event.usage = piece.usage;
    event.finish_reason = piece.finish_reason;
    if (piece.tool_calls) event.tool_calls = tool_calls_for_display(*piece.tool_calls);
    event.done = piece.done;
    bool send = true;
    if (final_piece) {
      const bool piece_has_calls = piece.tool_calls && !piece.tool_calls->empty();
      // A final piece with tool calls keeps `done` but is marked as not final for the reply. Any
      // other final piece is sent with `done` cleared, or not at all when it has no content, usage
      // or reasoning to report.
      if (piece_has_calls) {
        event.is_final = false;
      } else if (!event.content && !event.usage && !carried_reasoning) {
        send = false;
      } else {
        event.done = false;
      }
    }
    // The final piece takes no snapshot, since the whole text is about to be returned to the
    // caller.
    if (!final_piece) {
      snapshot_due = snapshot_due || !captured->content_text.empty();
      maybe_snapshot();
    }
    if (send) {
      if (in.state) {
        // Only the part not yet in the run entry is handed over: with 10 bytes synced and 15
        // stored, the last 5 are appended. The first update replaces whatever the entry held. The
        // entry is brought up to date before the event goes out.
        update_streaming_run(*in.state, in.id.conversation_id, in.id.stream_id, in.id.message_id,
                             std::string_view(stored).substr(run_synced),
                             run_synced == 0 ? RunContent::replace : RunContent::append);
        run_synced = stored.size();
      }
      emit_chat_stream_chunk(in.app, chunk_event(in.id, std::move(event)));
    }
    return !final_piece;
  }
};

}  // namespace

// Works on a copy, so the calls returned by consume_stream keep their full arguments and only the
// event carries the redacted ones.
std::vector<core::ToolCall> tool_calls_for_display(const std::vector<core::ToolCall>& calls) {
  std::vector<core::ToolCall> out = calls;
  for (auto& call : out) {
    call.id = core::redact_inline_image_data(call.id);
    call.type = core::redact_inline_image_data(call.type);
    call.function.name = core::redact_inline_image_data(call.function.name);
    call.function.arguments = core::redact_inline_image_data(call.function.arguments);
  }
  return out;
}

// The outer loop handles one item per round, the inner one polls until an item, the end, the time
// limit or a cancellation arrives. Content is returned in every case, with `failure` set when the
// stream did not finish properly; a cancellation sets no failure of its own.
ConsumedStream consume_stream(providers::ChunkStream& stream, const ConsumeStreamInput& input) {
  Reader r(input);
  bool received_first = false;
  bool cancelled = false;
  for (;;) {
    // The limit is chosen and the deadline computed anew for each item, so the idle limit measures
    // the gap between items and not the whole reply.
    const auto& limit = received_first ? input.idle_timeout : input.first_packet_timeout;
    const Clock::time_point deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
    std::optional<providers::ChunkItem> item;
    bool ended = false;
    bool timed_out = false;
    while (!item && !ended && !timed_out) {
      if (consumption_cancel_set(input.cancel)) {
        cancelled = true;
        break;
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        timed_out = true;
        break;
      }
      const auto poll = now + kCancelPollInterval;
      // The wait ends at the next cancel check or at the deadline, whichever is nearer, so a
      // silent stream cannot delay a cancellation by much more than one poll interval.
      auto next = stream.next(std::min(deadline, poll));
      switch (next.kind) {
        case providers::ChunkStream::Next::Kind::Item:
          item = std::move(next.item);
          break;
        case providers::ChunkStream::Next::Kind::End:
          ended = true;
          break;
        case providers::ChunkStream::Next::Kind::TimedOut:
          // A stream that pauses still has its text kept.
          r.maybe_snapshot();
          break;
      }
    }
    if (cancelled) {
      base::log::info(kStreamConsumptionLogTarget, "[consume_stream] Cancelled by user");
      break;
    }
    if (timed_out) {
      // `limit` is set here: without one the deadline is the largest time point, which the clock
      // does not reach.
      const std::uint64_t secs = static_cast<std::uint64_t>(limit->count());
      const std::string message =
          received_first ? fmt::format("模型响应空闲超时，已超过 {} 秒未收到新内容", secs)
                         : fmt::format("模型首包超时，已超过 {} 秒未收到响应", secs);
      base::log::error(kStreamConsumptionLogTarget, "[consume_stream] {}", message);
      r.fail(message, received_first ? "idle_timeout" : "first_packet_timeout", secs);
      break;
    }
    if (ended) {
      r.fail("Stream ended without a protocol terminal event", "incomplete_stream");
      break;
    }
    received_first = true;
    // Checked again because the flag may have been set during the wait; the item just received is
    // then dropped.
    if (consumption_cancel_set(input.cancel)) {
      cancelled = true;
      base::log::info(kStreamConsumptionLogTarget, "[consume_stream] Cancelled by user");
      break;
    }
    if (!item->has_value() && item->error() == providers::stream_ended_without_terminal_error()) {
      // The stream's stand-in for an end without a final piece.
      ended = true;
    }
    if (ended) {
      r.fail("Stream ended without a protocol terminal event", "incomplete_stream");
      break;
    }
    if (!item->has_value()) {
      // A provider's answer may quote the key it was sent.
      const std::string text = base::redact_secrets(item->error().display(), input.secrets);
      base::log::error(kStreamConsumptionLogTarget, "Stream error: {}", text);
      r.fail(text, "provider_error");
      break;
    }
    if (!r.on_piece(std::move(**item))) break;
  }

  ConsumedStream out;
  // The flag is read afresh, so a cancellation arriving right after the last piece also counts. On
  // this path the staged images are not handed to the caller, and media still pending in the text
  // is marked as failed.
  if (r.failure || consumption_cancel_set(input.cancel)) {
    r.stored = core::mark_failed_pending_media(r.stored);
  } else {
    out.staged_images = r.capture->take_staged();
  }
  // Order matters from here: an open block must be closed first, so that it has its closing tag
  // and a duration, before the durations are written into the text. The splitter's remaining text
  // has to be added before think blocks are stripped.
  if (r.reasoning_open) r.close_reasoning(r.stored);
  if (input.strip_reasoning) r.stored += r.splitter.finish();
  r.stored = core::annotate_think_durations(r.stored, r.durations);
  if (input.strip_reasoning) r.stored = core::strip_think_blocks(r.stored);

  // Stays unset when no reasoning or visible text arrived, for example in an iteration of tool
  // calls only.
  if (r.first_token) {
    const auto latency = *r.first_token - r.start;
    out.first_token_latency_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(latency).count());
    if (r.usage && r.usage->completion_tokens != 0) {
      const double total = std::chrono::duration<double>(Clock::now() - r.start).count();
      // The rate leaves out the wait for the first token: 300 tokens, the first after 2 s and the
      // end at 12 s, give 300 / 10 = 30 per second. A gap of zero gives no rate, which avoids the
      // division.
      const double gap = total - std::chrono::duration<double>(latency).count();
      if (gap > 0) out.tokens_per_second = r.usage->completion_tokens / gap;
    }
  }
  out.failure = std::move(r.failure);
  out.content = std::move(r.stored);
  out.tool_calls = std::move(r.tool_calls);
  out.usage = r.usage;
  return out;
}

}  // namespace tarsk::app
