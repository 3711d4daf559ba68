#pragma once

// The engine's conversation records: messages of content blocks, the usage
// of one model answer, and their compact JSON form.
//
// The JSON form of a block list is what the engine stores and what the
// Messages-style wire form carries ("type" first, then the variant's keys in
// declaration order):
//   {"type":"text","text":…}
//   {"type":"tool_use","id":…,"name":…,"input":…}
//   {"type":"tool_result","tool_use_id":…,"content":[…],"is_error":…}
//   {"type":"thinking","thinking":…,"signature":…|null}
//   {"type":"image","source":{"type":…,"media_type":…,"data":…}}
// All records are plain values; copies are deep.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace cadrel {

using Json = tarsk::base::json::Json;
using JsonBox = tarsk::base::json::JsonBox;

// An inline image: its source kind ("base64"), MIME type and encoded bytes.
struct ImageContentSource {
  std::string type;
  std::string media_type;
  std::string data;
  bool operator==(const ImageContentSource&) const = default;
};

// What a tool result may hold.
struct ToolResultText {
  std::string text;
  bool operator==(const ToolResultText&) const = default;
};
struct ToolResultImage {
  ImageContentSource source;
  bool operator==(const ToolResultImage&) const = default;
};
using ToolResultContentBlock = std::variant<ToolResultText, ToolResultImage>;

struct TextBlock {
  std::string text;
  bool operator==(const TextBlock&) const = default;
};
struct ToolUseBlock {
  std::string id;
  std::string name;
  JsonBox input;  // the call's arguments, normally an object
  bool operator==(const ToolUseBlock&) const = default;
};
struct ToolResultBlock {
  std::string tool_use_id;
  std::vector<ToolResultContentBlock> content;
  bool is_error = false;
  bool operator==(const ToolResultBlock&) const = default;
};
struct ThinkingBlock {
  std::string thinking;
  std::optional<std::string> signature;
  bool operator==(const ThinkingBlock&) const = default;
};
struct ImageBlock {
  ImageContentSource source;
  bool operator==(const ImageBlock&) const = default;
};

// Variants in this order; the index is the variant number.
using ContentBlock =
    std::variant<TextBlock, ToolUseBlock, ToolResultBlock, ThinkingBlock, ImageBlock>;

enum class ApiRole { User = 0, Assistant = 1 };
using EngineRole = ApiRole;

// "user" or "assistant".
std::string_view role_name(ApiRole role);

// One message of the engine's history. There is no system or tool role: the
// system prompt travels beside the history and tool results are blocks of
// user messages.
struct ApiMessage {
  std::vector<ContentBlock> content;
  ApiRole role = ApiRole::User;
  bool operator==(const ApiMessage&) const = default;
};
using EngineMessage = ApiMessage;

// A message of that role holding one text block.
ApiMessage text_message(ApiRole role, std::string text);

// Token counts of one answer (or the sums of a run).
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  bool operator==(const Usage&) const = default;
};

// The JSON object of one block, keys in the order above.
Json content_block_json(const ContentBlock& block);
Json tool_result_item_json(const ToolResultContentBlock& item);

// {"role":…,"content":[…]}.
Json message_json(const ApiMessage& message);

// The compact JSON array of a block list. Fails (with the writer's message)
// only when a text is not valid UTF-8; the query loop uses the byte length
// for its size estimate.
std::expected<std::string, std::string> messages_to_api_json(
    const std::vector<ContentBlock>& blocks);

// The stored history: a compact JSON array of `message_json` objects, in
// conversation order. Fails only as `messages_to_api_json` does.
std::expected<std::string, std::string> history_to_json(const std::vector<ApiMessage>& messages);

// Readers. Objects may list their keys in any order, the "type" tag
// included; unknown keys are skipped; a key met twice, a missing required
// key, a value of the wrong JSON kind or an unknown tag fails the read with
// the strict reader's message ("unknown variant `document`, expected one of
// `text`, `tool_use`, `tool_result`, `thinking`, `image`"). A tool result
// without "content" has none and one without "is_error" is no error; a
// thinking block's "signature" may be absent or null. A failure anywhere in
// a message fails the whole message.
using tarsk::base::json::ReadResult;
ReadResult<ImageContentSource> read_image_source(const Json& value);
ReadResult<ToolResultContentBlock> read_tool_result_item(const Json& value);
ReadResult<ContentBlock> read_content_block(const Json& value);
// "role" and "content" are required; keys added beside them by whoever
// stored the message are ignored.
ReadResult<ApiMessage> read_message(const Json& value);
// The stored history (a JSON array of messages) from its text.
ReadResult<std::vector<ApiMessage>> read_history(std::string_view text);

// A provider's usage object: each count absent reads as 0, and must
// otherwise be a non-negative integer that fits in 64 bits (null and
// fractions are refused). Other keys are ignored.
ReadResult<Usage> read_usage(const Json& value);

}  // namespace cadrel
