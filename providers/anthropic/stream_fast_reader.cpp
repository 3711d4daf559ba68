#include "providers/anthropic/stream_fast_reader.hpp"

#include "base/byte_scan.hpp"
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

// The contents of a JSON string (the text between its quotes) decoded; none
// when it holds a quote that is not escaped, a control character, a \u
// escape or an escape JSON does not have, or bytes that are not UTF-8.
std::optional<std::string> plain_string(std::string_view body) {
  bool non_ascii = false;
  std::size_t stop = base::find_json_string_stop(body, 0, non_ascii);
  std::string text;
  if (stop < body.size()) {
    text.reserve(body.size());
    std::size_t run = 0;  // start of the bytes not yet copied
    do {
      // Only a backslash may stand here.
      if (body[stop] != '\\') return std::nullopt;
      text.append(body.substr(run, stop - run));
      if (++stop == body.size()) return std::nullopt;
      // The escapes JSON has but \u, which goes to the parser.
      constexpr std::string_view kEscaped = "\"\\/bfnrt";
      constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
      const std::size_t which = kEscaped.find(body[stop]);
      if (which == std::string_view::npos) return std::nullopt;
      text += kMeant[which];
      run = stop + 1;
      stop = base::find_json_string_stop(body, run, non_ascii);
    } while (stop < body.size());
    text.append(body.substr(run));
  } else {
    text.assign(body);
  }
  if (non_ascii && !simdjson::validate_utf8(body.data(), body.size())) return std::nullopt;
  return text;
}

// The shape the service writes nearly every piece of text in, compact and
// with its keys in this order:
//   {"type":"content_block_delta","index":N,"delta":{"type":"text_delta","text":"…"}}
// (or a "thinking_delta" with its "thinking"), read by matching the text
// around the string, without a parser. Anything else (white space, other
// keys or another order, an index that is not a plain integer of at most 18
// digits, a string plain_string does not take) gives none.
bool plain_delta(std::string_view data, core::ChatStreamChunk& out) {
  constexpr std::string_view kHead = R"({"type":"content_block_delta","index":)";
  constexpr std::string_view kText = R"(,"delta":{"type":"text_delta","text":")";
  constexpr std::string_view kThinking = R"(,"delta":{"type":"thinking_delta","thinking":")";
  constexpr std::string_view kTail = R"("}})";
  if (data.size() > fast_json::kMaxEventBytes || !data.starts_with(kHead) ||
      !data.ends_with(kTail)) {
    return false;
  }
  std::size_t at = kHead.size();
  const std::size_t digits_begin = at;
  while (at < data.size() && data[at] >= '0' && data[at] <= '9') ++at;
  const std::size_t digits = at - digits_begin;
  if (digits == 0 || digits > 18 || (digits > 1 && data[digits_begin] == '0')) return false;
  const std::string_view rest = data.substr(at);
  const bool text = rest.starts_with(kText);
  if (!text && !rest.starts_with(kThinking)) return false;
  const std::size_t middle = text ? kText.size() : kThinking.size();
  if (rest.size() < middle + kTail.size()) return false;
  auto decoded = plain_string(rest.substr(middle, rest.size() - middle - kTail.size()));
  if (!decoded) return false;
  (text ? out.content : out.thinking).emplace(std::move(*decoded));
  return true;
}

}  // namespace

struct AnthropicFastReader::Parser {
  fast_json::EventParser parser;
};

AnthropicFastReader::AnthropicFastReader() : parser_(std::make_unique<Parser>()) {}
AnthropicFastReader::~AnthropicFastReader() = default;
AnthropicFastReader::AnthropicFastReader(AnthropicFastReader&&) noexcept = default;
AnthropicFastReader& AnthropicFastReader::operator=(AnthropicFastReader&&) noexcept = default;

bool AnthropicFastReader::read_delta_into(std::string_view data, core::ChatStreamChunk& out) {
  if (!parser_) return false;
  if (plain_delta(data, out)) return true;
  auto chunk = read_parsed_delta(data);
  if (!chunk) return false;
  out = std::move(*chunk);
  return true;
}

std::optional<core::ChatStreamChunk> AnthropicFastReader::read_delta(std::string_view data) {
  core::ChatStreamChunk chunk;
  if (!read_delta_into(data, chunk)) return std::nullopt;
  return chunk;
}

std::optional<core::ChatStreamChunk> AnthropicFastReader::read_parsed_delta(std::string_view data) {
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
