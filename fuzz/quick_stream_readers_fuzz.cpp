// The quick readers of streamed replies (chat completions, Anthropic
// Messages, Gemini) against the strict reader each one falls back on: for
// any body, read as server-sent events, every event gives the same items
// with the quick reader on as with every event read strictly, and the
// chat-completions strict reader, which reads most events in one pass over
// their text and most of the rest straight from simdjson's document, gives
// the items of reading every event's built JSON value, and each event its
// one pass reads as the record of that value. The quick readers only take
// what the strict reader would read the same way.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/sse.hpp"
#include "base/json/parse.hpp"
#include "fuzz/fuzz_check.hpp"
#include "providers/anthropic/replies.hpp"
#include "providers/gemini/stream.hpp"
#include "providers/openai_compat/shared_records.hpp"
#include "providers/openai_compat/stream.hpp"
#include "providers/openai_compat/stream_strict_reader.hpp"

namespace tarsk::fuzz::quick_stream_readers_target {
namespace {

using namespace tarsk;
using providers::ChunkItem;

// Each event's outcome, in order: the chunk, nothing, or the error.
std::vector<ChunkItem> anthropic_items(const std::vector<base::http::SseEvent>& events,
                                       bool quick) {
  providers::AnthropicStreamState state;
  state.quick_reading = quick;
  std::vector<ChunkItem> items;
  for (const auto& event : events) {
    // As the adapter reads them: the quick deltas straight into the items.
    if (providers::append_quick_anthropic_delta(state, event.data, items)) continue;
    auto step = providers::process_anthropic_event(state, event.event, event.data);
    if (!step) {
      items.push_back(std::unexpected(step.error()));
    } else if (*step) {
      items.push_back(std::move(**step));
    } else {
      items.push_back(std::unexpected(core::CoreError::provider("(no chunk)")));
    }
  }
  return items;
}

std::vector<ChunkItem> gemini_items(const std::vector<base::http::SseEvent>& events, bool quick) {
  providers::GeminiStreamState state;
  state.ids = providers::GeminiToolCallIds([] { return std::uint64_t{1}; });
  state.quick_reading = quick;
  std::vector<ChunkItem> items;
  for (const auto& event : events) {
    auto step = providers::process_gemini_event(state, event.data);
    if (!step) {
      items.push_back(std::unexpected(step.error()));
    } else if (*step) {
      items.push_back(std::move(**step));
    }
  }
  auto last = providers::finish_gemini_stream(state);
  items.push_back(last ? ChunkItem(std::move(*last)) : ChunkItem(std::unexpected(last.error())));
  return items;
}

std::vector<ChunkItem> chat_items(const std::vector<base::http::SseEvent>& events,
                                  providers::OpenAiCompatStreamParser::Reading reading) {
  providers::OpenAiCompatStreamParser parser(reading);
  std::vector<ChunkItem> items;
  for (const auto& event : events) {
    if (parser.on_event(event.data, items)) return items;
  }
  items.push_back(parser.on_end());
  return items;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(quick_stream_readers)(const std::uint8_t* data, std::size_t size) {
  base::http::SseReader reader;
  std::vector<base::http::SseEvent> events;
  if (reader.feed(fuzz::as_text(data, size), events)) (void)reader.finish(events);

  FUZZ_CHECK(anthropic_items(events, true) == anthropic_items(events, false));
  FUZZ_CHECK(gemini_items(events, true) == gemini_items(events, false));
  using Reading = providers::OpenAiCompatStreamParser::Reading;
  const auto strict = chat_items(events, Reading::Strict);
  FUZZ_CHECK(chat_items(events, Reading::Quick) == strict);
  // The strict reader reads what it can in one pass over each event, and
  // what that hands on straight from simdjson's document: the same items as
  // reading the built value of every event, either way.
  const auto tree = chat_items(events, Reading::StrictTree);
  FUZZ_CHECK(tree == strict);
  FUZZ_CHECK(chat_items(events, Reading::StrictDocument) == tree);
  // Each event the one pass reads is the record read_openai_response gives
  // for the built value, extra fields included.
  providers::StrictChunkReader one_pass;
  for (const auto& event : events) {
    const std::string_view data = providers::trim_ascii_white_space(event.data);
    const providers::ShownChunk* shown = one_pass.read(data);
    if (shown == nullptr) continue;
    auto parsed = base::json::parse(data);
    FUZZ_CHECK(parsed && parsed->is_object());
    const auto error = parsed->find("error");
    FUZZ_CHECK(error == parsed->end() || error->is_null());
    auto reply = providers::read_openai_response(*parsed);
    FUZZ_CHECK(reply && !reply->choices.empty());
    FUZZ_CHECK(shown->first_choice == reply->choices.front());
    FUZZ_CHECK(shown->usage == reply->usage);
  }
  return 0;
}

}  // namespace tarsk::fuzz::quick_stream_readers_target
