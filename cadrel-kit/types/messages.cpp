/*
 * Converts chat messages, their content blocks and token usage between C++ values and JSON.
 * Writing walks down from history to message to block to tool result item, building a tree that is
 * turned into text only at the top. Reading goes the same way down, but first finds an object's
 * "type" tag, then reads the whole object against the field table for that variant. Table
 * positions tie the two steps together: the readers work with indexes, so the tag lists, field
 * tables and branches must keep the same order. The first read error is passed up and no partial
 * value is returned.
 */
#include "cadrel-kit/types/messages.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"

namespace cadrel {

namespace json = tarsk::base::json;
using json::Field;
using json::ReadError;
using json::RecordShape;

namespace {

// The type string is copied as it stands; neither this writer nor read_image_source limits it to
// known values.
Json image_source_json(const ImageContentSource& source) {
  Json out = Json::object();
  out["type"] = source.type;
  out["media_type"] = source.media_type;
  out["data"] = source.data;
  return out;
}

// Merges several lambdas into one callable for std::visit, with overload resolution choosing by
// the alternative held. A new variant alternative without a matching lambda stops the code from
// compiling.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

// Any value other than User is written as "assistant", so a new role needs its own case here and a
// matching entry in kRoles.
std::string_view role_name(ApiRole role) { return role == ApiRole::User ? "user" : "assistant"; }

// The message has exactly one block, even when the text is empty.
ApiMessage text_message(ApiRole role, std::string text) {
  return ApiMessage{.content = {TextBlock{std::move(text)}}, .role = role};
}

Json tool_result_item_json(const ToolResultContentBlock& item) {
  Json out = Json::object();
  std::visit(Overloaded{[&](const ToolResultText& t) {
                          out["type"] = "text";
                          out["text"] = t.text;
                        },
                        [&](const ToolResultImage& i) {
                          out["type"] = "image";
                          out["source"] = image_source_json(i.source);
                        }},
             item);
  return out;
}

Json content_block_json(const ContentBlock& block) {
  Json out = Json::object();
  std::visit(Overloaded{[&](const TextBlock& b) {
                          out["type"] = "text";
                          out["text"] = b.text;
                        },
                        [&](const ToolUseBlock& b) {
                          out["type"] = "tool_use";
                          out["id"] = b.id;
                          out["name"] = b.name;
                          // Writes the value behind input, not the holder, so the block must hold
                          // an input by the time it is written.
                          out["input"] = *b.input;
                        },
                        [&](const ToolResultBlock& b) {
                          out["type"] = "tool_result";
                          out["tool_use_id"] = b.tool_use_id;
                          // Starts as an array because a default Json is null; a result with no
                          // items is thus written as [].
                          Json items = Json::array();
                          for (const auto& item : b.content)
                            items.push_back(tool_result_item_json(item));
                          out["content"] = std::move(items);
                          out["is_error"] = b.is_error;
                        },
                        [&](const ThinkingBlock& b) {
                          out["type"] = "thinking";
                          out["thinking"] = b.thinking;
                          // An absent signature is written as an explicit null, so the key is
                          // present either way.
                          out["signature"] = b.signature ? Json(*b.signature) : Json();
                        },
                        [&](const ImageBlock& b) {
                          out["type"] = "image";
                          out["source"] = image_source_json(b.source);
                        }},
             block);
  return out;
}

// A message without blocks still gets "content": [], which keeps the field a list for
// read_message.
Json message_json(const ApiMessage& message) {
  Json out = Json::object();
  out["role"] = role_name(message.role);
  Json blocks = Json::array();
  for (const auto& block : message.content) blocks.push_back(content_block_json(block));
  out["content"] = std::move(blocks);
  return out;
}

// Builds the whole array first and serializes once, so a failure returns an error string and no
// partial text. read_history is the counterpart that takes such text back.
std::expected<std::string, std::string> history_to_json(const std::vector<ApiMessage>& messages) {
  Json array = Json::array();
  for (const auto& message : messages) array.push_back(message_json(message));
  return json::compact_strict(array);
}

// Takes the blocks of a single message body and gives a bare array of them, with no role or
// message object around it.
std::expected<std::string, std::string> messages_to_api_json(
    const std::vector<ContentBlock>& blocks) {
  Json array = Json::array();
  for (const auto& block : blocks) array.push_back(content_block_json(block));
  return tarsk::base::json::compact_strict(array);
}

}  // namespace cadrel

namespace cadrel {

namespace {

// The position of a tag is the case number in read_content_block: "tool_result" is 2 and "image"
// is 4. Reordering this list without the switch would read blocks as the wrong type.
constexpr std::array<std::string_view, 5> kBlockTags = {"text", "tool_use", "tool_result",
                                                        "thinking", "image"};
constexpr std::array<std::string_view, 2> kItemTags = {"text", "image"};
// Positions are cast straight to ApiRole, so this order must match the values of the enum.
constexpr std::array<std::string_view, 2> kRoles = {"user", "assistant"};

// The index of the "type" tag among `tags`, wherever the tag stands in the
// object. A repeated tag is caught by the record read that follows.
ReadResult<std::size_t> read_tag(const Json& value, std::string_view expected,
                                 std::span<const std::string_view> tags) {
  // The checks run from outside in: not an object, no "type", a "type" that is not a string, then
  // an unknown one. Each gives its own error.
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, expected));
  auto it = value.find("type");
  if (it == value.end()) return std::unexpected(json::missing_field("type"));
  auto tag = json::read_string(*it);
  if (!tag) return std::unexpected(std::move(tag).error());
  for (std::size_t i = 0; i < tags.size(); ++i)
    if (tags[i] == *tag) return i;
  return std::unexpected(json::unknown_variant(*tag, tags));
}

// Reads one tagged object whose members are "type" (already read) and then
// `fields`; `member` gets the index within `fields`.
ReadResult<void> read_variant(const Json& value, std::string_view name,
                              std::span<const Field> fields, json::MemberReader member) {
  // The table passed in must include "type" at index 0, so that the record read knows the tag as a
  // field. The member callback sees indexes shifted down by one: in kToolUseFields "name" is at 2
  // but arrives as 1.
  return json::read_record(value, RecordShape{.name = name, .fields = fields, .positional = false},
                           [&](std::size_t field, const Json& v) -> ReadResult<void> {
                             if (field == 0) return {};  // the tag
                             return member(field - 1, v);
                           });
}

// In these variant tables "type" has to come first, because read_variant skips index 0. The later
// entries follow the order in which the reader's callback tests its index.
constexpr Field kTextFields[] = {{"type", true}, {"text", true}};
constexpr Field kImageFields[] = {{"type", true}, {"source", true}};
constexpr Field kToolUseFields[] = {{"type", true}, {"id", true}, {"name", true}, {"input", true}};
constexpr Field kToolResultFields[] = {
    {"type", true}, {"tool_use_id", true}, {"content"}, {"is_error"}};
constexpr Field kThinkingFields[] = {{"type", true}, {"thinking", true}, {"signature"}};
// Read directly by read_record, not through read_variant, so here "type" is an ordinary field and
// the indexes are not shifted.
constexpr Field kSourceFields[] = {{"type", true}, {"media_type", true}, {"data", true}};
constexpr Field kMessageFields[] = {{"role", true}, {"content", true}};
// Same order as the counts array in read_usage, which is indexed by position in this table.
constexpr Field kUsageFields[] = {{"input_tokens"},
                                  {"output_tokens"},
                                  {"cache_creation_input_tokens"},
                                  {"cache_read_input_tokens"}};

// Shared by message blocks and tool result items, which differ only in the name given to the
// record read. The index is ignored because "text" is the one field after the tag.
ReadResult<std::string> read_text_variant(const Json& value, std::string_view name) {
  std::string text;
  auto done = read_variant(value, name, kTextFields, [&](std::size_t, const Json& v) {
    return json::assign(text, v, json::read_string);
  });
  if (!done) return std::unexpected(std::move(done).error());
  return text;
}

// The image counterpart of read_text_variant: its one field after the tag is an object, so reading
// continues in read_image_source.
ReadResult<ImageContentSource> read_image_variant(const Json& value, std::string_view name) {
  ImageContentSource source;
  auto done = read_variant(value, name, kImageFields, [&](std::size_t, const Json& v) {
    return json::assign(source, v, read_image_source);
  });
  if (!done) return std::unexpected(std::move(done).error());
  return source;
}

ReadResult<ApiRole> read_role(const Json& value) {
  auto text = json::read_string(value);
  if (!text) return std::unexpected(std::move(text).error());
  // "user" is at 0 and "assistant" at 1; the match is exact, so "User" is an unknown variant.
  for (std::size_t i = 0; i < kRoles.size(); ++i)
    if (kRoles[i] == *text) return static_cast<ApiRole>(i);
  return std::unexpected(json::unknown_variant(*text, kRoles));
}

}  // namespace

ReadResult<ImageContentSource> read_image_source(const Json& value) {
  ImageContentSource source;
  auto done = json::read_record(
      value,
      RecordShape{.name = "ImageContentSource", .fields = kSourceFields, .positional = false},
      [&](std::size_t field, const Json& v) -> ReadResult<void> {
        switch (field) {
          case 0:
            return json::assign(source.type, v, json::read_string);
          case 1:
            return json::assign(source.media_type, v, json::read_string);
          // Index 2, "data", is the only one left, as the table has three entries.
          default:
            return json::assign(source.data, v, json::read_string);
        }
      });
  if (!done) return std::unexpected(std::move(done).error());
  return source;
}

ReadResult<ToolResultContentBlock> read_tool_result_item(const Json& value) {
  auto tag = read_tag(value, "internally tagged enum ToolResultContentBlock", kItemTags);
  if (!tag) return std::unexpected(std::move(tag).error());
  // With two tags, anything but 0 is the image. A third entry in kItemTags would fall through to
  // the image reader unless it got its own branch.
  if (*tag == 0) {
    auto text = read_text_variant(value, "ToolResultContentBlock::Text");
    if (!text) return std::unexpected(std::move(text).error());
    return ToolResultText{std::move(*text)};
  }
  auto source = read_image_variant(value, "ToolResultContentBlock::Image");
  if (!source) return std::unexpected(std::move(source).error());
  return ToolResultImage{std::move(*source)};
}

ReadResult<ContentBlock> read_content_block(const Json& value) {
  auto tag = read_tag(value, "internally tagged enum ContentBlock", kBlockTags);
  if (!tag) return std::unexpected(std::move(tag).error());
  switch (*tag) {
    case 0: {
      auto text = read_text_variant(value, "ContentBlock::Text");
      if (!text) return std::unexpected(std::move(text).error());
      return TextBlock{std::move(*text)};
    }
    case 1: {
      ToolUseBlock block;
      auto done = read_variant(value, "ContentBlock::ToolUse", kToolUseFields,
                               [&](std::size_t field, const Json& v) -> ReadResult<void> {
                                 if (field == 0)
                                   return json::assign(block.id, v, json::read_string);
                                 if (field == 1)
                                   return json::assign(block.name, v, json::read_string);
                                 // Index 2 is "input", which is kept as arbitrary JSON; its shape
                                 // is not checked against any tool here.
                                 block.input = json::read_any(v);
                                 return {};
                               });
      if (!done) return std::unexpected(std::move(done).error());
      return block;
    }
    case 2: {
      // If "content" or "is_error" is never handed to the callback, the block keeps the default
      // that its type gives that member.
      ToolResultBlock block;
      auto done = read_variant(value, "ContentBlock::ToolResult", kToolResultFields,
                               [&](std::size_t field, const Json& v) -> ReadResult<void> {
                                 if (field == 0)
                                   return json::assign(block.tool_use_id, v, json::read_string);
                                 if (field == 1)
                                   return json::assign(block.content, v, [](const Json& items) {
                                     // Goes one level deeper: items have their own, shorter tag
                                     // list, so a tool result holds text and images but no nested
                                     // tool calls.
                                     return json::read_list(items, read_tool_result_item);
                                   });
                                 return json::assign(block.is_error, v, json::read_bool);
                               });
      if (!done) return std::unexpected(std::move(done).error());
      return block;
    }
    case 3: {
      ThinkingBlock block;
      auto done =
          read_variant(value, "ContentBlock::Thinking", kThinkingFields,
                       [&](std::size_t field, const Json& v) -> ReadResult<void> {
                         if (field == 0) return json::assign(block.thinking, v, json::read_string);
                         return json::assign(block.signature, v, json::read_optional_string);
                       });
      if (!done) return std::unexpected(std::move(done).error());
      return block;
    }
    // Tag 4, the image. read_tag returns only indexes within kBlockTags, so nothing else gets here
    // while that list has five entries.
    default: {
      auto source = read_image_variant(value, "ContentBlock::Image");
      if (!source) return std::unexpected(std::move(source).error());
      return ImageBlock{std::move(*source)};
    }
  }
}

ReadResult<ApiMessage> read_message(const Json& value) {
  ApiMessage message;
  auto done = json::read_record(
      value, RecordShape{.name = "Message", .fields = kMessageFields, .positional = false},
      [&](std::size_t field, const Json& v) -> ReadResult<void> {
        // No shift here: a message has no tag, so "role" is 0 and "content" is 1.
        if (field == 0) return json::assign(message.role, v, read_role);
        return json::assign(message.content, v, [](const Json& blocks) {
          return json::read_list(blocks, read_content_block);
        });
      });
  if (!done) return std::unexpected(std::move(done).error());
  return message;
}

// Syntax errors come from the parse and shape errors from the list read, both through the same
// error type. The top level is the list itself, as history_to_json writes it.
ReadResult<std::vector<ApiMessage>> read_history(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value).error());
  return json::read_list(*value, read_message);
}

ReadResult<Usage> read_usage(const Json& value) {
  Usage usage;
  // Maps a field index to its counter, so one callback serves all four: index 2 stores into
  // cache_creation_input_tokens. The pointers refer to the local usage, which outlives the read.
  std::uint64_t* counts[] = {&usage.input_tokens, &usage.output_tokens,
                             &usage.cache_creation_input_tokens, &usage.cache_read_input_tokens};
  auto done = json::read_record(
      value, RecordShape{.name = "Usage", .fields = kUsageFields, .positional = false},
      [&](std::size_t field, const Json& v) {
        return json::assign(*counts[field], v, json::read_u64);
      });
  if (!done) return std::unexpected(std::move(done).error());
  return usage;
}

}  // namespace cadrel
