#include "providers/anthropic/stream_fast_reader.hpp"

#include "providers/fast_json.hpp"

namespace tarsk::providers {

namespace {

namespace dom = simdjson::dom;

// The first member named `key`, as the strict reader's look-up finds it.
std::optional<dom::element> first_member(dom::object object, std::string_view key) {
  for (const dom::key_value_pair field : object) {
    if (field.key == key) return field.value;
  }
  return std::nullopt;
}

// The first member named `key` when it is a string; none otherwise (also
// when it is absent), as the strict reader's text look-up.
std::optional<std::string_view> first_text(dom::object object, std::string_view key) {
  auto value = first_member(object, key);
  std::string_view text;
  if (!value || value->get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return text;
}

}  // namespace

struct AnthropicFastReader::Parser {
  fast_json::EventParser parser;
};

AnthropicFastReader::AnthropicFastReader() : parser_(std::make_unique<Parser>()) {}
AnthropicFastReader::~AnthropicFastReader() = default;
AnthropicFastReader::AnthropicFastReader(AnthropicFastReader&&) noexcept = default;
AnthropicFastReader& AnthropicFastReader::operator=(AnthropicFastReader&&) noexcept = default;

std::optional<core::ChatStreamChunk> AnthropicFastReader::read_delta(std::string_view data) {
  if (!parser_) return std::nullopt;
  auto event = parser_->parser.object(data);
  if (!event) return std::nullopt;
  // The data's own type decides (the event line's name only stands in for
  // a type that is absent or not a text).
  if (first_text(*event, "type") != "content_block_delta") return std::nullopt;
  auto delta_value = first_member(*event, "delta");
  dom::object delta;
  if (!delta_value || delta_value->get_object().get(delta) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  const auto delta_type = first_text(delta, "type");
  core::ChatStreamChunk chunk;
  if (delta_type == "text_delta") {
    if (auto text = first_text(delta, "text")) chunk.content.emplace(*text);
  } else if (delta_type == "thinking_delta") {
    if (auto thinking = first_text(delta, "thinking")) chunk.thinking.emplace(*thinking);
  } else {
    return std::nullopt;
  }
  return chunk;
}

}  // namespace tarsk::providers
