#include "providers/anthropic/stream_fast_reader.hpp"

#include "providers/fast_json.hpp"

namespace tarsk::providers {

namespace {

namespace dom = simdjson::dom;

// The first members named `a` and `b` of an object (`b` may name `a`
// again), in one pass, as the strict reader's look-up finds them.
struct FirstMembers {
  std::optional<dom::element> a;
  std::optional<dom::element> b;
};

FirstMembers first_members(dom::object object, std::string_view a, std::string_view b) {
  FirstMembers found;
  for (const dom::key_value_pair field : object) {
    if (!found.a && field.key == a) {
      found.a = field.value;
    } else if (!found.b && field.key == b) {
      found.b = field.value;
    }
    if (found.a && found.b) break;
  }
  return found;
}

// A member's value when it is a string; none otherwise (also when it is
// absent), as the strict reader's text look-up.
std::optional<std::string_view> text_of(const std::optional<dom::element>& value) {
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
  const FirstMembers top = first_members(*event, "type", "delta");
  if (text_of(top.a) != "content_block_delta") return std::nullopt;
  dom::object delta;
  if (!top.b || top.b->get_object().get(delta) != simdjson::SUCCESS) return std::nullopt;
  core::ChatStreamChunk chunk;
  const FirstMembers text = first_members(delta, "type", "text");
  const auto delta_type = text_of(text.a);
  if (delta_type == "text_delta") {
    if (auto content = text_of(text.b)) chunk.content.emplace(*content);
  } else if (delta_type == "thinking_delta") {
    if (auto thinking = text_of(first_members(delta, "thinking", "thinking").a)) {
      chunk.thinking.emplace(*thinking);
    }
  } else {
    return std::nullopt;
  }
  return chunk;
}

}  // namespace tarsk::providers
