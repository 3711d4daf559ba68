// The Anthropic Messages reply readers: the streamed reply (server-sent
// events through the event state machine, as the adapter's stream task runs
// it) and the whole JSON reply of a call without streaming.
//
// Whatever the stream: exactly one terminal item (an error or the chunk
// marked done), and that one last; tool calls and the finish reason come
// only with the last chunk; the last chunk carries usage only when a count
// is not 0; the items are the same however the body is cut into blocks on
// the wire. The whole reply gives a value or an error; a tool call's
// arguments are JSON text or empty.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "base/json/parse.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/fuzz_sse.hpp"
#include "providers/anthropic/replies.hpp"
#include "providers/chunk_stream.hpp"

namespace tarsk::fuzz::anthropic_stream_target {
namespace {

using namespace tarsk;
using providers::ChunkItem;

bool is_terminal(const ChunkItem& item) { return !item || item->done; }

std::vector<ChunkItem> read_stream(const std::vector<std::string_view>& blocks) {
  std::vector<ChunkItem> items;
  providers::AnthropicStreamState state;
  auto broken = fuzz::read_sse_blocks(blocks, [&](const base::http::SseEvent& event) {
    auto step = providers::process_anthropic_event(state, event.event, event.data);
    if (!step) {
      items.push_back(std::unexpected(std::move(step).error()));
      return true;
    }
    if (!*step) return false;
    items.push_back(std::move(**step));
    return items.back()->done;
  });
  if (!items.empty() && is_terminal(items.back())) return items;
  if (broken) {
    items.push_back(std::unexpected(core::CoreError::provider(*broken)));
  } else {
    items.push_back(std::unexpected(providers::stream_ended_without_terminal_error()));
  }
  return items;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(anthropic_stream)(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);

  const std::vector<ChunkItem> items = read_stream({body});
  FUZZ_CHECK(is_terminal(items.back()));
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    FUZZ_CHECK(!is_terminal(items[i]));
    FUZZ_CHECK(!items[i]->tool_calls && !items[i]->finish_reason);
  }
  if (items.back()) {
    if (const auto& usage = items.back()->usage)
      FUZZ_CHECK(usage->prompt_tokens != 0 || usage->completion_tokens != 0);
  }
  FUZZ_CHECK(read_stream(fuzz::split_pieces(body)) == items);

  if (auto reply = providers::parse_anthropic_response(body)) {
    for (const auto& call : reply->tool_calls.value_or(std::vector<core::ToolCall>{}))
      FUZZ_CHECK(call.function.arguments.empty() ||
                 base::json::parse(call.function.arguments).has_value());
  }
  return 0;
}

}  // namespace tarsk::fuzz::anthropic_stream_target
