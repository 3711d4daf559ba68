/*
 * Parses JSON with simdjson and copies the results out into strings, integers or Json values,
 * refusing what this path cannot carry over exactly. The case that runs through the code is "-0":
 * simdjson gives it as the integer 0 without its sign, so may_hold_negative_zero() looks at the
 * text itself, and the converters refuse a zero when it answers true. Elements point into their
 * parser and must be used before that parser parses again.
 */
#include "base/json/quick.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/byte_scan.hpp"
#include "base/json/parse_located.hpp"
#include "base/json/value.hpp"

namespace tarsk::base::json::quick {

namespace {

constexpr std::size_t kFastInitialCapacity = 4096;

}  // namespace

// The depth limit is set here once; if the allocation fails, object_element() refuses every text.
EventParser::EventParser()
    : usable_(parser_.allocate(kFastInitialCapacity, kMaxQuickDepth) == simdjson::SUCCESS) {}

std::optional<dom::element> EventParser::object_element(std::string_view data) {
  // The first byte is tested before the parse, so even white space before the brace is refused.
  if (!usable_ || data.size() > kMaxEventBytes || data.empty() || data.front() != '{') {
    return std::nullopt;
  }
  dom::element root;
  if (parser_.parse(data.data(), data.size()).get(root) != simdjson::SUCCESS ||
      root.type() != dom::element_type::OBJECT) {
    return std::nullopt;
  }
  return root;
}

std::optional<dom::object> EventParser::object(std::string_view data) {
  const std::optional<dom::element> root = object_element(data);
  if (!root) return std::nullopt;
  return root->get_object().value_unsafe();
}

bool optional_string(dom::element value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  std::string_view text;
  // A value that is neither null nor a string leaves out as it was.
  if (value.get_string().get(text) != simdjson::SUCCESS) return false;
  out.emplace(text);
  return true;
}

bool string(dom::element value, std::string& out) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return false;
  out.assign(text);
  return true;
}

bool boolean(dom::element value, bool& out) {
  return value.get_bool().get(out) == simdjson::SUCCESS;
}

bool string_list(dom::element value, std::vector<std::string>& out) {
  dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) return false;
  out.clear();
  out.reserve(array.size());
  for (const dom::element element : array) {
    // The entry is added before it is read, so after a failure out holds the strings before the
    // bad element and an empty one for it.
    if (!string(element, out.emplace_back())) return false;
  }
  return true;
}

bool i64(dom::element value, bool zero_may_be_negative, std::int64_t& out) {
  // Integers past the signed range are simdjson's UINT64, which the strict
  // reader refuses as well.
  if (value.get_int64().get(out) != simdjson::SUCCESS || !value.is_int64()) return false;
  // The zero has already been written to out when it is refused, so out means nothing after a
  // false.
  return out != 0 || !zero_may_be_negative;
}

bool optional_i64(dom::element value, bool zero_may_be_negative, std::optional<std::int64_t>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  // Read into a local, so a refused number leaves out unchanged.
  std::int64_t number = 0;
  if (!i64(value, zero_may_be_negative, number)) return false;
  out = number;
  return true;
}

bool unsigned_integer(dom::element value, std::uint64_t max, std::string_view data,
                      std::uint64_t& out) {
  std::uint64_t number = 0;
  // Numbers up to the signed maximum come as INT64 and only larger ones as UINT64, so both types
  // have to be accepted.
  if (value.type() == dom::element_type::INT64) {
    std::int64_t signed_number = 0;
    if (value.get_int64().get(signed_number) != simdjson::SUCCESS || signed_number < 0) {
      return false;
    }
    number = static_cast<std::uint64_t>(signed_number);
    // The text is searched only when the number is 0, since no other value can have lost a sign.
    if (number == 0 && may_hold_negative_zero(data)) return false;
  } else if (value.type() == dom::element_type::UINT64) {
    if (value.get_uint64().get(number) != simdjson::SUCCESS) return false;
  } else {
    return false;
  }
  if (number > max) return false;
  out = number;
  return true;
}

// Copies the element and what is under it by recursion, as deep as the parser's depth limit let
// the text nest. After a false, out may be partly filled.
bool to_json(dom::element value, bool zero_may_be_negative, Json& out) {
  switch (value.type()) {
    case dom::element_type::OBJECT: {
      out = Json::object();
      const dom::object object = value.get_object().value_unsafe();
      reserve_members(out, object.size());
      for (const dom::key_value_pair field : object) {
        Json& member = append_member(out, std::string(field.key), Json());
        if (!to_json(field.value, zero_may_be_negative, member)) return false;
      }
      return true;
    }
    case dom::element_type::ARRAY: {
      out = Json::array();
      const dom::array array = value.get_array().value_unsafe();
      auto& elements = out.get_ref<Json::array_t&>();
      elements.reserve(array.size());
      for (const dom::element element : array) {
        // The recursion fills only the new element and does not touch elements, so the reference
        // stays good while it is in use.
        if (!to_json(element, zero_may_be_negative, elements.emplace_back())) return false;
      }
      return true;
    }
    case dom::element_type::STRING:
      out = std::string(value.get_string().value_unsafe());
      return true;
    case dom::element_type::INT64: {
      const std::int64_t number = value.get_int64().value_unsafe();
      if (number == 0 && zero_may_be_negative) return false;
      // Json keeps signed and unsigned integers as different types: 5 is stored as unsigned, -5 as
      // signed.
      if (number >= 0) {
        out = static_cast<std::uint64_t>(number);
      } else {
        out = number;
      }
      return true;
    }
    case dom::element_type::UINT64:
      out = value.get_uint64().value_unsafe();
      return true;
    case dom::element_type::DOUBLE:
      out = value.get_double().value_unsafe();
      return true;
    case dom::element_type::BOOL:
      out = value.get_bool().value_unsafe();
      return true;
    case dom::element_type::NULL_VALUE:
      out = nullptr;
      return true;
  }
  return false;
}

}  // namespace tarsk::base::json::quick

namespace tarsk::base::json {

// None covers both text that does not parse and valid text refused here, such as "[-0]". The
// result is a full copy, so the thread's parser and buffer are free for the next call.
std::optional<Json> parse_quickly(std::string_view text) {
  if (text.size() > kQuickParseMaxBytes || text.empty()) return std::nullopt;
  // One parser a thread, and one buffer with the padding simdjson reads
  // past a text's end, both kept for the next text.
  thread_local simdjson::dom::parser parser(kQuickParseMaxBytes);
  // The initializer runs once a thread, so a failed allocation turns this path off for that thread
  // for good.
  thread_local bool usable =
      parser.allocate(kQuickParseMaxBytes, quick::kMaxQuickDepth) == simdjson::SUCCESS;
  thread_local std::string padded(kQuickParseMaxBytes + simdjson::SIMDJSON_PADDING, '\0');
  if (!usable) return std::nullopt;
  std::copy_n(text.data(), text.size(), padded.data());
  simdjson::dom::element root;
  // The false tells simdjson not to make its own padded copy, as the buffer already has the
  // padding.
  if (parser.parse(padded.data(), text.size(), false).get(root) != simdjson::SUCCESS)
    return std::nullopt;
  Json value;
  if (!quick::to_json(root, quick::may_hold_negative_zero(text), value)) return std::nullopt;
  return value;
}

}  // namespace tarsk::base::json

namespace tarsk::base::json::quick {

// May answer true for a text without a negative zero, as for "[-0.5]"; that only makes a caller
// refuse a plain 0 in the same text.
bool may_hold_negative_zero(std::string_view data) {
  // Nearly every text has no "-0" where a number may start: that look is a
  // plain search.
  bool after_punctuation = false;
  for (std::size_t at = data.find("-0"); at != std::string_view::npos && !after_punctuation;
       at = data.find("-0", at + 1)) {
    // White space is stepped over backwards, so the "-0" in "[ -0]" is seen to follow the bracket.
    std::size_t before = at;
    while (before > 0 && (data[before - 1] == ' ' || data[before - 1] == '\t' ||
                          data[before - 1] == '\n' || data[before - 1] == '\r')) {
      --before;
    }
    after_punctuation = before == 0 || data[before - 1] == ':' || data[before - 1] == ',' ||
                        data[before - 1] == '[';
  }
  if (!after_punctuation) return false;
  // Texts, a message's in particular, hold "[-0.5" or ", -0" too: only a
  // "-0" outside strings, where a number begins, counts.
  bool in_string = false;
  // For {"t": "[-0.5"} the first search finds a "-0" after a bracket, but this pass skips the
  // string and answers false.
  for (std::size_t at = 0; at < data.size();) {
    if (in_string) {
      bool non_ascii = false;
      at = find_json_string_stop(data, at, non_ascii);
      if (at == data.size()) return false;
      if (data[at] == '\\') {
        // The escaped byte is skipped too, so an escaped quote does not end the string. This may
        // carry at past the end, which the loop's condition covers.
        at += 2;
      } else {
        in_string = data[at] != '"';
        ++at;
      }
      continue;
    }
    const std::size_t next = data.find_first_of("\"-", at);
    if (next == std::string_view::npos) return false;
    if (data[next] == '"') {
      in_string = true;
    } else if (next + 1 < data.size() && data[next + 1] == '0') {
      return true;
    }
    at = next + 1;
  }
  return false;
}

simdjson::simdjson_result<dom::element> parse_document(dom::parser& parser, std::string_view text,
                                                       std::size_t room) {
  // The first comparison keeps the unsigned subtraction from wrapping when room is smaller than
  // the text. Without enough padding, simdjson is told to copy the text first.
  const bool padded = room >= text.size() && room - text.size() >= simdjson::SIMDJSON_PADDING;
  return parser.parse(text.data(), text.size(), !padded);
}

simdjson::error_code allocate_for_document(dom::parser& parser, std::size_t bytes) {
  return parser.allocate(bytes, kMaxQuickDepth);
}

// The text has moved past the value by the time the parser refuses it, so a none cannot be tried
// again on the same JsonPieces.
std::optional<dom::element> PieceParser::next(JsonPieces& text) {
  static_assert(JsonPieces::kPadding >= simdjson::SIMDJSON_PADDING);
  const auto value = text.value();
  if (!value || value->size() > max_bytes_) return std::nullopt;
  // Capacity at least doubles up to max_bytes_, so slowly growing values do not allocate each
  // time: from 1000, a value of 1500 bytes gives 2000 and one of 5000 gives 5000, if the bound
  // allows.
  if (parser_.capacity() < value->size() &&
      allocate_for_document(
          parser_, std::min(max_bytes_, std::max(value->size(), 2 * parser_.capacity()))) !=
          simdjson::SUCCESS) {
    return std::nullopt;
  }
  dom::element element;
  if (parser_.parse(value->data(), value->size(), false).get(element) != simdjson::SUCCESS)
    return std::nullopt;
  // The flag is for this value alone, so it must be read before the next call replaces it.
  zero_may_be_negative_ = may_hold_negative_zero(*value);
  return element;
}

}  // namespace tarsk::base::json::quick
