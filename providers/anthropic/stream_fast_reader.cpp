#include "providers/anthropic/stream_fast_reader.hpp"

#include <cstring>

#include "base/byte_scan.hpp"
#include "base/json/quick.hpp"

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

// Whether `text` holds `expected` at `at` (a literal: the comparison is
// inlined).
template <std::size_t N>
bool holds_at(std::string_view text, std::size_t at, const char (&expected)[N]) {
  return text.size() >= at && text.size() - at >= N - 1 &&
         std::memcmp(text.data() + at, expected, N - 1) == 0;
}

// Sets `out` to the contents of a JSON string (the text between its
// quotes) decoded; false, `out` left empty, when they hold a quote that is
// not escaped, a control character, a \u escape or an escape JSON does not
// have, or bytes that are not UTF-8.
bool plain_string(std::string_view body, std::optional<std::string>& out) {
  bool non_ascii = false;
  std::size_t stop = base::find_json_string_stop(body, 0, non_ascii);
  if (stop == body.size()) {
    // Nearly every piece: nothing to decode.
    if (non_ascii && !simdjson::validate_utf8(body.data(), body.size())) return false;
    out.emplace(body);
    return true;
  }
  std::string& text = out.emplace();
  text.reserve(body.size());
  std::size_t run = 0;  // start of the bytes not yet copied
  do {
    // Only a backslash may stand here.
    if (body[stop] != '\\' || stop + 1 == body.size()) break;
    text.append(body.data() + run, stop - run);
    // The escapes JSON has but \u, which goes to the parser.
    const char meant = base::json::quick::one_letter_escape(body[++stop]);
    if (meant == 0) break;
    text += meant;
    run = stop + 1;
    stop = base::find_json_string_stop(body, run, non_ascii);
  } while (stop < body.size());
  if (stop == body.size() && (!non_ascii || simdjson::validate_utf8(body.data(), body.size()))) {
    text.append(body.data() + run, body.size() - run);
    return true;
  }
  out.reset();
  return false;
}

// The shape the service writes nearly every piece of text in, compact and
// with its keys in this order:
//   {"type":"content_block_delta","index":N,"delta":{"type":"text_delta","text":"…"}}
// (or a "thinking_delta" with its "thinking"), read by matching the text
// around the string, without a parser. Anything else (white space, other
// keys or another order, an index that is not a plain integer of at most 18
// digits, a string plain_string does not take) gives false, `out` as it was.
bool plain_delta(std::string_view data, core::ChatStreamChunk& out) {
  constexpr char kHead[] = R"({"type":"content_block_delta","index":)";
  constexpr char kText[] = R"(,"delta":{"type":"text_delta","text":")";
  constexpr char kThinking[] = R"(,"delta":{"type":"thinking_delta","thinking":")";
  constexpr char kTail[] = R"("}})";
  constexpr std::size_t kTailSize = sizeof kTail - 1;
  // (With the head there, the data is longer than the tail.)
  if (data.size() > base::json::quick::kMaxEventBytes || !holds_at(data, 0, kHead) ||
      !holds_at(data, data.size() - kTailSize, kTail)) {
    return false;
  }
  std::size_t at = sizeof kHead - 1;
  const std::size_t digits_begin = at;
  while (at < data.size() && data[at] >= '0' && data[at] <= '9') ++at;
  const std::size_t digits = at - digits_begin;
  if (digits == 0 || digits > 18 || (digits > 1 && data[digits_begin] == '0')) return false;
  std::size_t middle;
  std::optional<std::string>* field;
  if (holds_at(data, at, kText)) {
    middle = at + sizeof kText - 1;
    field = &out.content;
  } else if (holds_at(data, at, kThinking)) {
    middle = at + sizeof kThinking - 1;
    field = &out.thinking;
  } else {
    return false;
  }
  if (data.size() < middle + kTailSize) return false;
  return plain_string(data.substr(middle, data.size() - middle - kTailSize), *field);
}

}  // namespace

struct AnthropicFastReader::Parser {
  base::json::quick::EventParser parser;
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
