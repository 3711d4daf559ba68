// The Gemini reply readers: the streamed reply (server-sent events, each
// read as a reply envelope, as the adapter's stream task runs it) and the
// reply envelope itself with its content writer.
//
// Whatever the stream: exactly one terminal item (an error or the chunk
// marked done), and that one last, and only the last chunk is done; the
// items are the same however the body is cut into blocks on the wire. A
// reply that reads writes each candidate's content as JSON that reads back
// as the same content.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/fuzz_sse.hpp"
#include "providers/chunk_stream.hpp"
#include "providers/gemini/records.hpp"
#include "providers/gemini/stream.hpp"

namespace tarsk::fuzz::gemini_stream_target {
namespace {

using namespace tarsk;
using providers::ChunkItem;

bool is_terminal(const ChunkItem& item) { return !item || item->done; }

std::vector<ChunkItem> read_stream(const std::vector<std::string_view>& blocks) {
  std::vector<ChunkItem> items;
  // Tool call ids from a counter, so that two readings can be compared.
  std::uint64_t tick = 0;
  providers::GeminiStreamState state;
  state.ids = providers::GeminiToolCallIds([&tick] { return ++tick; });
  auto broken = fuzz::read_sse_blocks(blocks, [&](const base::http::SseEvent& event) {
    auto step = providers::process_gemini_event(state, event.data);
    if (!step) {
      items.push_back(std::unexpected(std::move(step).error()));
      return true;
    }
    if (*step) items.push_back(std::move(**step));
    return false;
  });
  if (!items.empty() && !items.back()) return items;
  if (broken) {
    items.push_back(std::unexpected(core::CoreError::provider(*broken)));
  } else {
    items.push_back(providers::finish_gemini_stream(state));
  }
  return items;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(gemini_stream)(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);

  const std::vector<ChunkItem> items = read_stream({body});
  FUZZ_CHECK(is_terminal(items.back()));
  for (std::size_t i = 0; i + 1 < items.size(); ++i) FUZZ_CHECK(!is_terminal(items[i]));
  FUZZ_CHECK(read_stream(fuzz::split_pieces(body)) == items);

  auto reply = providers::read_gemini_response(body);
  if (!reply || !reply->candidates) return 0;
  for (const auto& candidate : *reply->candidates) {
    if (!candidate.content) continue;
    auto written = base::json::compact_strict(providers::gemini_content_json(*candidate.content));
    if (!written) continue;  // text that is not UTF-8 is not written
    auto again =
        providers::read_gemini_response(R"({"candidates":[{"content":)" + *written + "}]}");
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->candidates->front().content == candidate.content);
  }
  return 0;
}

}  // namespace tarsk::fuzz::gemini_stream_target
