// The agent engine's own model clients: the Messages-API event-stream
// reader (fed chunk by chunk, its text and thinking pieces offered on the
// run's channel as they are read) and the chat-completions reader (the whole
// body at once, after it has been made valid UTF-8, as the client does).
//
// Whatever the body: the Messages reader gives the same answer, the same
// error and the same pieces on the channel however the body is cut (inside
// a character too); every answer of either reader writes as the history's
// JSON (its texts are valid UTF-8).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cadrel-kit/api/anthropic.hpp"
#include "cadrel-kit/api/openai.hpp"
#include "cadrel-kit/types/messages.hpp"
#include "cadrel-kit/types/sdk_channel.hpp"
#include "cadrel-kit/utils/utf8_lossy.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::engine_stream_target {
namespace {

using namespace tarsk;

struct Reading {
  std::optional<cadrel::ModelResponse> response;
  std::optional<cadrel::ApiError> error;
  bool done = false;
  // "t" or "h" (thinking) and the piece, in the order they were offered.
  std::vector<std::string> pieces;
  bool operator==(const Reading&) const = default;
};

Reading read_messages_stream(const std::vector<std::string_view>& chunks, std::size_t capacity) {
  auto [events, receiver] = cadrel::sdk_channel(capacity);
  Reading out;
  {
    cadrel::AnthropicStreamReader reader(events);
    for (std::string_view chunk : chunks) {
      if (reader.done()) break;
      if (auto fed = reader.feed(chunk); !fed) {
        out.error = fed.error();
        break;
      }
    }
    out.done = reader.done();
    if (!out.error) out.response = reader.finish();
  }
  const auto now = cadrel::SdkReceiver::Clock::now();
  while (auto message = receiver.recv(now)) {
    if (const auto* text = std::get_if<cadrel::sdk::TextDelta>(&*message)) {
      out.pieces.push_back("t" + text->text);
    } else if (const auto* thinking = std::get_if<cadrel::sdk::ThinkingDelta>(&*message)) {
      out.pieces.push_back("h" + thinking->thinking);
    }
  }
  return out;
}

// Cuts anywhere, a character's bytes included.
std::vector<std::string_view> byte_cuts(std::string_view body) {
  std::vector<std::string_view> pieces;
  std::size_t step = 1;
  for (std::size_t at = 0; at < body.size(); at += step, step = step % 7 + 1)
    pieces.push_back(body.substr(at, step));
  return pieces;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(engine_stream)(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);

  // Room for every piece the body can hold, so that none is dropped.
  const std::size_t capacity = size + 1;
  const Reading whole = read_messages_stream({body}, capacity);
  FUZZ_CHECK(read_messages_stream(fuzz::split_pieces(body), capacity) == whole);
  FUZZ_CHECK(read_messages_stream(byte_cuts(body), capacity) == whole);
  if (whole.response) FUZZ_CHECK(cadrel::messages_to_api_json(whole.response->content).has_value());

  const cadrel::ModelResponse chat = cadrel::read_chat_stream(cadrel::utf8_lossy(body));
  FUZZ_CHECK(cadrel::messages_to_api_json(chat.content).has_value());
  return 0;
}

}  // namespace tarsk::fuzz::engine_stream_target
