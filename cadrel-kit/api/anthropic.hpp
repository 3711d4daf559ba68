#pragma once

// The Messages-API side of the engine's model client: the request body and
// the reader that rebuilds an answer from the service's event stream.
//
// The reader takes the body in whatever chunks arrive: UTF-8 cut between two
// chunks is completed first, invalid bytes become U+FFFD, and only complete
// lines are read ("data: " lines; "[DONE]" ends the stream; an unterminated
// last line is dropped). A line may hold at most kMaxStreamLineBytes: past
// that the call fails as `Parse` ("Stream line longer than {n} bytes"). Blocks are kept open by
// index until their stop event; what is still open at the end is finished in ascending index order
// after those. Text and thinking pieces are offered to the run's channel as
// soon as they are read, without waiting for room.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cadrel-kit/api/client.hpp"
#include "cadrel-kit/api/exchange.hpp"
#include "cadrel-kit/utils/utf8_lossy.hpp"

namespace cadrel {

// The longest line a model's event stream may send (one event's data), as
// the program's own event-stream reader allows.
inline constexpr std::size_t kMaxStreamLineBytes = std::size_t{16} << 20;

// {"model","max_tokens","messages","system"?,"tools"?,"stream":true,"thinking"?}
// compact, with the history written by the record writer.
std::string anthropic_request_body(const ModelRequest& request);

class AnthropicStreamReader {
 public:
  // `events` may have no channel; it must outlive the reader.
  explicit AnthropicStreamReader(const SdkSender& events);
  explicit AnthropicStreamReader(const SdkSender&& events) = delete;  // would not outlive it

  // Reads one chunk of the body. A stream "error" event (an overloaded
  // service mid-answer) fails the call as `Network` with the error's type
  // and message, so that the caller retries rather than keeping half an
  // answer.
  std::expected<void, ApiError> feed(std::string_view chunk);
  // True once "[DONE]" was read; later chunks are ignored.
  bool done() const { return done_; }
  // The answer: blocks finished by stop events, then the open ones.
  ModelResponse finish();

 private:
  std::expected<void, ApiError> handle_line(std::string_view line);
  std::expected<void, ApiError> handle_event(const Json& event);
  void handle_delta(std::uint64_t index, const Json& delta);
  void close_block(Json block);

  const SdkSender& events_;
  std::string pending_bytes_;  // an incomplete UTF-8 sequence from the last chunk
  std::string buffer_;         // decoded text not yet split into lines
  std::map<std::uint64_t, JsonBox> open_;
  std::vector<ContentBlock> content_;
  Usage usage_;
  std::optional<std::string> stop_reason_;
  bool done_ = false;
};

// The engine's own client for services speaking the Messages API: one
// streaming POST to base URL + "/v1/messages" per call, headers x-api-key,
// anthropic-version, anthropic-beta, content-type, then the custom ones.
class AnthropicMessagesClient final : public ApiClient {
 public:
  explicit AnthropicMessagesClient(ApiClientConfig config) : config_(std::move(config)) {}
  bool is_openai_format() const override { return false; }
  ApiResult create_message(const ModelRequest& request, const SdkSender& events,
                           std::stop_token stop) const override;

 private:
  ApiClientConfig config_;
};

}  // namespace cadrel
