#pragma once

// The streamed chat of the OpenAI-style vendors: the task that posts the
// request and turns the server-sent events of the reply into stream chunks,
// the parser it runs over each event (a pure state machine, usable without
// any network), and the error texts of a failed reply.
//
// What the consumer sees: chunks of content, thinking and usage as the
// events arrive, then exactly one terminal item: a chunk with `done` set
// that carries the finish reason, the last usage and the finished tool
// calls, or one error.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/types/chat.hpp"
#include "providers/adapter.hpp"
#include "providers/chunk_stream.hpp"
#include "providers/http_client.hpp"
#include "providers/openai_compat/reply_records.hpp"
#include "providers/openai_compat/reply_text.hpp"
#include "providers/openai_compat/request.hpp"
#include "providers/openai_compat/stream_direct_reader.hpp"
#include "providers/openai_compat/stream_fast_reader.hpp"
#include "providers/openai_compat/stream_pieces.hpp"
#include "providers/openai_compat/stream_strict_reader.hpp"

namespace tarsk::providers {

// "OpenAI API" (openai, custom), "DeepSeek API", "xAI API", "GLM API",
// "SiliconFlow API".
std::string_view openai_compat_error_label(OpenAiVendor vendor);
// The request variant of a vendor (openai and custom share one).
OpenAiRequestVariant openai_compat_request_variant(OpenAiVendor vendor);

// The text of a non-success reply: "{label} error {status}: {body}", or,
// when the body (or its JSON error.message) says "max_completion_tokens is
// too large", a hint to lower the model's Max Tokens ending in that message.
std::string format_provider_http_error(std::string_view label, int status, std::string_view body);

// The message of an error payload inside the event stream: error.message
// when it is a string, else error when it is a string, else the compact JSON
// of error. None when the data is not a JSON object with a non-null "error".
std::optional<std::string> extract_stream_error(std::string_view data);

// What the parser keeps across the events of one reply.
struct OpenAiCompatStreamState {
  std::optional<core::FinishReason> finish_reason;
  std::optional<core::TokenUsage> last_usage;
  std::vector<ToolCallAccumulator> tool_calls;
  SeenImages seen_images;
};

class OpenAiCompatStreamParser {
 public:
  // How events are read. Quick: FastChunkReader first, the strict reader
  // for whatever it leaves; the items are the same as with Strict, which
  // reads every event with the strict reader (tests and benchmarks compare
  // the two). The strict reader reads an event in one pass over its text
  // (StrictChunkReader), and what that hands on straight from simdjson's
  // document (DirectChunkReader), building its JSON value only for what
  // that leaves. StrictDocument skips the one-pass reading, and StrictTree
  // builds the value of every event and reads it, as the strict reader
  // does for what it leaves (tests, fuzzing and benchmarks compare the
  // three).
  enum class Reading { Quick, Strict, StrictDocument, StrictTree };

  explicit OpenAiCompatStreamParser(Reading reading = Reading::Quick) : reading_(reading) {}

  // Handles one event's data and appends the items it gives to `out`. True
  // when the reply is over: the last item appended is the terminal one
  // (after "[DONE]", an error payload, a malformed event or a failed tool
  // call); nothing more should be read.
  bool on_event(std::string_view data, std::vector<ChunkItem>& out);

  // The body ended without "[DONE]": the terminal chunk when a finish
  // reason was seen, else "Stream ended without a protocol terminal event".
  ChunkItem on_end();

  const OpenAiCompatStreamState& state() const { return state_; }

 private:
  // The event as base::json::parse builds it: an error payload, a reply, or
  // a Gemini-shaped chunk. True when the reply is over.
  bool on_value(const nlohmann::ordered_json& value, std::vector<ChunkItem>& out);
  // `data` is the parsed event, which a reply without choices is also read
  // from.
  void handle_reply(const OpenAIResponse& reply, const nlohmann::ordered_json& data,
                    std::vector<ChunkItem>& out, bool& finished);
  // A reply with choices: its usage and its first choice.
  void handle_choice(const std::optional<OpenAIUsage>& usage, const OpenAIChoice& choice,
                     std::vector<ChunkItem>& out, bool& finished);
  void handle_gemini_chunk(core::ChatStreamChunk chunk, std::vector<ChunkItem>& out);
  ChunkItem terminal_item();

  Reading reading_;
  FastChunkReader fast_;
  StrictChunkReader strict_;
  DirectChunkReader direct_;
  OpenAiCompatStreamState state_;
};

// Runs a whole SSE body (as the server sent it) through the event reader
// and the parser: every item the consumer would see, the terminal one last.
std::vector<ChunkItem> parse_openai_compat_sse_body(
    std::string_view body,
    OpenAiCompatStreamParser::Reading reading = OpenAiCompatStreamParser::Reading::Quick);

// What the stream task owns for its whole life.
struct OpenAiCompatStreamTask {
  HttpClient client;
  std::string url;
  std::string api_key;
  std::optional<CustomHeaders> custom_headers;
  OpenAIChatRequest body;  // built with streaming on
  std::string label;
};

// The stream task: posts the request, reads the events and sends every item
// into `out`; ends after the terminal item (or as soon as the consumer is
// gone).
void openai_compat_stream_parser(OpenAiCompatStreamTask task, ChunkSender& out);

// The chat_stream operation of the family: chooses the client (a failure
// comes back as a one-error stream), builds the URL and the streaming body
// for the vendor, and starts the task. Returns at once.
ChunkStream openai_compat_chat_stream(const HttpClient& default_client,
                                      const ProviderRequestContext& ctx,
                                      const core::ChatRequest& request, OpenAiVendor vendor);

}  // namespace tarsk::providers
