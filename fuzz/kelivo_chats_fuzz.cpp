// The reader of a Kelivo backup's chats.json.
//
// Whatever the input:
//   - a record or an error with a message, never an exception;
//   - a text that reads, written back from the record (known members only,
//     in table order), reads again as the same record;
//   - the reading an element at a time gives what the reading of the whole
//     parsed document gives: the same record, or the same error text;
//   - the quick reading gives what the strict reader alone gives, down to
//     the kind of each JSON value of the tool events;
//   - so does the quick reading of a large file (an element at a time)
//     wherever it gives records, and its reading from a stream in pieces
//     (of 1 to 16 bytes, as the input's first byte says).

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/pieces.hpp"
#include "base/json/value.hpp"
#include "core/repo/import/kelivo_chats.hpp"
#include "core/testing/import_readings.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::kelivo_chats_target {
namespace {

using namespace tarsk;
using Json = nlohmann::ordered_json;

template <typename T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

Json write_chats(const core::KelivoChats& chats) {
  Json out = Json::object();
  Json conversations = Json::array();
  for (const auto& c : chats.conversations) {
    Json selections = Json::object();
    for (const auto& [key, version] : c.version_selections) selections[key] = version;
    conversations.push_back({{"id", c.id},
                             {"title", c.title},
                             {"createdAt", optional_value(c.created_at)},
                             {"updatedAt", optional_value(c.updated_at)},
                             {"messageIds", c.message_ids},
                             {"isPinned", c.is_pinned},
                             {"versionSelections", selections}});
  }
  Json messages = Json::array();
  for (const auto& m : chats.messages) {
    messages.push_back({{"id", m.id},
                        {"role", m.role},
                        {"content", m.content},
                        {"timestamp", optional_value(m.timestamp)},
                        {"modelId", optional_value(m.model_id)},
                        {"providerId", optional_value(m.provider_id)},
                        {"totalTokens", optional_value(m.total_tokens)},
                        {"conversationId", m.conversation_id},
                        {"reasoningText", optional_value(m.reasoning_text)},
                        {"reasoningSegmentsJson", optional_value(m.reasoning_segments_json)},
                        {"groupId", optional_value(m.group_id)},
                        {"version", m.version},
                        {"promptTokens", optional_value(m.prompt_tokens)},
                        {"completionTokens", optional_value(m.completion_tokens)},
                        {"durationMs", optional_value(m.duration_ms)},
                        {"translation", optional_value(m.translation)},
                        {"isStreaming", m.is_streaming}});
  }
  Json events = Json::object();
  for (const auto& [id, list] : chats.tool_events) {
    Json array = Json::array();
    for (const auto& event : list) array.push_back(*event);
    events[id] = array;
  }
  out["conversations"] = conversations;
  out["messages"] = messages;
  out["toolEvents"] = events;
  return out;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(kelivo_chats)(const std::uint8_t* data, std::size_t size) {
  auto chats = core::decode_kelivo_chats(fuzz::as_text(data, size));
  auto whole = core::decode_kelivo_chats_whole_for_testing(fuzz::as_text(data, size));
  auto strict = core::decode_kelivo_chats(fuzz::as_text(data, size), core::ImportReading::Strict);
  if (auto pieces = core::decode_kelivo_chats_in_elements_for_testing(fuzz::as_text(data, size))) {
    FUZZ_CHECK(strict.has_value());
    FUZZ_CHECK(core::import_testing::same_kelivo_chats(*pieces, *strict));
  }
  {
    const std::size_t piece = 1 + (size > 0 ? data[0] % 16 : 0);
    const base::json::TextSource source =
        core::import_testing::text_in_pieces(fuzz::as_text(data, size), piece);
    base::json::JsonPieces text(source, core::kMaxQuickKelivoElementBytes, piece);
    if (auto streamed = core::decode_kelivo_chats_in_pieces(text)) {
      FUZZ_CHECK(strict.has_value());
      FUZZ_CHECK(core::import_testing::same_kelivo_chats(*streamed, *strict));
    }
  }
  FUZZ_CHECK(chats.has_value() == whole.has_value());
  FUZZ_CHECK(chats.has_value() == strict.has_value());
  if (chats) {
    FUZZ_CHECK(core::import_testing::same_kelivo_chats(*chats, *strict));
  } else {
    FUZZ_CHECK(chats.error().message == strict.error().message);
  }
  if (!chats) {
    FUZZ_CHECK(!chats.error().message.empty());
    FUZZ_CHECK(chats.error().message == whole.error().message);
    return 0;
  }
  FUZZ_CHECK(base::json::compact(write_chats(*chats)) == base::json::compact(write_chats(*whole)));
  const std::string text = base::json::compact(write_chats(*chats));
  auto again = core::decode_kelivo_chats(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(base::json::compact(write_chats(*again)) == text);
  return 0;
}

}  // namespace tarsk::fuzz::kelivo_chats_target
