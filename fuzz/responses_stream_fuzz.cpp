// The Responses API reply readers: the streamed reply (server-sent events
// through process_responses_event, as the stream task runs them) and the
// whole reply record.
//
// Whatever the stream: each event gives a chunk, nothing, or the error that
// ends the stream; the stream ends at the first chunk marked done; every
// pending tool call goes out with the terminal chunk, which leaves none
// pending; the items are the same however the body is cut into blocks. A
// whole reply that reads gives its output text
// and calls.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/http/sse.hpp"
#include "core/error.hpp"
#include "core/types/chat.hpp"
#include "fuzz/fuzz_check.hpp"
#include "providers/openai_responses/events.hpp"

namespace tarsk::fuzz::responses_stream_target {
namespace {

using namespace tarsk;
using Item = core::Result<core::ChatStreamChunk>;

struct Run {
  providers::ResponsesStreamState state;
  std::vector<Item> items;
  bool over = false;

  void on_events(const std::vector<base::http::SseEvent>& events) {
    for (const auto& event : events) {
      if (over) return;
      const std::size_t pending = state.pending_tool_calls.size();
      auto step = providers::process_responses_event(state, event.event, event.data);
      if (!step) {
        FUZZ_CHECK(!step.error().display().empty());
        items.push_back(std::unexpected(step.error()));
        over = true;
        return;
      }
      if (!*step) continue;
      const core::ChatStreamChunk& chunk = **step;
      if (chunk.done) {
        // Every call still pending goes out with the final chunk. (A call
        // of the final output may come without an id; it is passed on so.)
        FUZZ_CHECK(state.pending_tool_calls.empty());
        FUZZ_CHECK((chunk.tool_calls ? chunk.tool_calls->size() : 0) >= pending);
        over = true;
      }
      items.push_back(**step);
    }
  }
};

std::vector<Item> read_in_blocks(const std::vector<std::string_view>& blocks) {
  Run run;
  base::http::SseReader reader;
  std::vector<base::http::SseEvent> events;
  for (std::string_view block : blocks) {
    events.clear();
    auto fed = reader.feed(block, events);
    run.on_events(events);
    if (run.over) return run.items;
    if (!fed) return run.items;
  }
  events.clear();
  (void)reader.finish(events);
  run.on_events(events);
  return run.items;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(responses_stream)(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);

  const std::vector<Item> whole = read_in_blocks({body});
  for (std::size_t i = 0; i + 1 < whole.size(); ++i) {
    FUZZ_CHECK(whole[i].has_value() && !whole[i]->done);
  }
  FUZZ_CHECK(read_in_blocks(fuzz::split_pieces(body)) == whole);

  if (auto response = providers::parse_responses_response(body)) {
    (void)providers::extract_responses_output(response->output);
    providers::ResponsesStreamState state;
    const core::ChatStreamChunk chunk =
        providers::responses_final_chunk(state, *response, core::FinishReason::Stop);
    FUZZ_CHECK(chunk.done);
  }
  return 0;
}

}  // namespace tarsk::fuzz::responses_stream_target
