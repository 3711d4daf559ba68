// The chat-completions reply readers of the OpenAI-style vendors: the
// streamed reply (server-sent events through the stream parser), and the
// bodies read whole (a reply, a model list, an embedding answer, an error).
//
// Whatever the stream: the consumer sees at least one item, exactly one of
// them terminal (an error or a chunk marked done), and that one last; the
// items are the same however the body is cut into blocks on the wire. The
// whole-body readers give a value or an error; where the quick reading of an
// embedding answer gives vectors, the strict reading gives the same ones,
// bit for bit.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string_view>
#include <vector>

#include "base/http/sse.hpp"
#include "fuzz/fuzz_check.hpp"
#include "providers/openai_compat/chat.hpp"
#include "providers/openai_compat/embedding_records.hpp"
#include "providers/openai_compat/models.hpp"
#include "providers/openai_compat/reply_records.hpp"
#include "providers/openai_compat/stream.hpp"
#include "providers/openai_compat/stream_pieces.hpp"

namespace tarsk::fuzz::chat_stream_target {
namespace {

using namespace tarsk;
using providers::ChunkItem;

bool is_terminal(const ChunkItem& item) { return !item || item->done; }

// The stream task's loop: blocks as they arrive, events as they complete.
std::vector<ChunkItem> read_in_blocks(const std::vector<std::string_view>& blocks) {
  std::vector<ChunkItem> items;
  base::http::SseReader reader;
  providers::OpenAiCompatStreamParser parser;
  std::vector<base::http::SseEvent> events;
  for (std::string_view block : blocks) {
    events.clear();
    auto fed = reader.feed(block, events);
    for (const auto& event : events) {
      if (parser.on_event(event.data, items)) return items;
    }
    if (!fed) {
      items.push_back(std::unexpected(core::CoreError::provider(fed.error().message)));
      return items;
    }
  }
  events.clear();
  auto finished = reader.finish(events);
  for (const auto& event : events) {
    if (parser.on_event(event.data, items)) return items;
  }
  if (!finished) {
    items.push_back(std::unexpected(core::CoreError::provider(finished.error().message)));
    return items;
  }
  items.push_back(parser.on_end());
  return items;
}

bool same_bits(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size() ||
        (!a[i].empty() && std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(float)) != 0))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(chat_stream)(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);

  const std::vector<ChunkItem> items = providers::parse_openai_compat_sse_body(body);
  FUZZ_CHECK(!items.empty());
  FUZZ_CHECK(is_terminal(items.back()));
  for (std::size_t i = 0; i + 1 < items.size(); ++i) FUZZ_CHECK(!is_terminal(items[i]));
  FUZZ_CHECK(read_in_blocks(fuzz::split_pieces(body)) == items);

  (void)providers::extract_stream_error(body);
  (void)providers::parse_gemini_compat_chunk(body);
  (void)providers::format_provider_http_error("OpenAI API", 400, body);
  if (auto reply = providers::parse_openai_response(body)) {
    (void)providers::chat_response_from_reply(*reply, "model");
  }
  (void)providers::parse_model_list_body(body);
  (void)providers::read_embed_resp(body);
  if (const auto quick = providers::read_embed_vectors_quickly(body)) {
    const auto strict = providers::read_openai_embed_response_strictly(body);
    FUZZ_CHECK(strict && same_bits(*strict, *quick));
  }
  return 0;
}

}  // namespace tarsk::fuzz::chat_stream_target
