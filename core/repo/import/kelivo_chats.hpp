#pragma once

// `chats.json` of a Kelivo backup: the conversations, one flat list of all
// their messages, and the tool events recorded per message. Read strictly:
// a repeated member, a value of the wrong type or a null where none is
// allowed fails the whole file.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/pieces.hpp"
#include "base/json/value.hpp"
#include "core/repo/import/import_rules.hpp"

namespace tarsk::core {

struct KelivoConversation {
  std::string id;
  std::string title;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::vector<std::string> message_ids;
  bool is_pinned = false;
  // Version group key (a group id or a message id) to the selected version.
  std::map<std::string, std::int64_t> version_selections;
};

struct KelivoMessage {
  std::string id;
  std::string role;
  std::string content;
  std::optional<std::string> timestamp;
  std::optional<std::string> model_id;
  std::optional<std::string> provider_id;
  std::optional<std::int64_t> total_tokens;
  std::string conversation_id;
  std::optional<std::string> reasoning_text;
  std::optional<std::string> reasoning_segments_json;
  std::optional<std::string> group_id;
  std::int64_t version = 0;
  std::optional<std::int64_t> prompt_tokens;
  std::optional<std::int64_t> completion_tokens;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> translation;
  bool is_streaming = false;
};

struct KelivoChats {
  std::vector<KelivoConversation> conversations;
  std::vector<KelivoMessage> messages;
  // Message id to its tool events, each kept as read.
  std::map<std::string, std::vector<base::json::JsonBox>> tool_events;
};

// Decodes the bytes of chats.json; the error is the reader's message. The
// file is read quickly first (simdjson, base/json/quick.hpp): one of up to
// kMaxQuickKelivoChatsBytes parsed whole, a larger one an element of its
// lists at a time where its bytes lie (each element parsed on its own, of
// up to kMaxQuickKelivoElementBytes), so that what that holds besides the
// bytes is the records and one element's parsed form. Whatever the quick
// reading cannot vouch for the strict reader reads, its lists an element at
// a time too: never the document's whole tree.
inline constexpr std::size_t kMaxQuickKelivoChatsBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxQuickKelivoElementBytes = std::size_t{64} << 20;
// `room`: how many bytes may be read from bytes.data(), when the caller
// knows more than bytes.size() (a string's capacity).
base::json::ReadResult<KelivoChats> decode_kelivo_chats(
    std::string_view bytes, ImportReading reading = ImportReading::Quick, std::size_t room = 0);

// The quick reading an element at a time (as above for a large file) of
// chats.json as `text` gives it, whole or a piece at a time from a stream,
// whatever its size; none where the strict reader has to decide.
std::optional<KelivoChats> decode_kelivo_chats_in_pieces(base::json::JsonPieces& text);

// The quick reading of a large file (an element at a time) whatever the
// size; none where the strict reader has to decide.
std::optional<KelivoChats> decode_kelivo_chats_in_elements_for_testing(std::string_view bytes);

// The same reading over the whole parsed document, for checking the one
// above against.
base::json::ReadResult<KelivoChats> decode_kelivo_chats_whole_for_testing(std::string_view bytes);

}  // namespace tarsk::core
