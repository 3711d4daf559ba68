/*
 * Turns the text of one streamed event into a simdjson object and reads single values from it,
 * answering doubt with none or false instead of an error. The object lives in the parser's memory,
 * so it must be read before the same EventParser takes the next event.
 */
#include "providers/fast_json.hpp"

namespace tarsk::providers::fast_json {

namespace {

// Deeper nesting goes to the strict reader, which has its own limit.
constexpr std::size_t kFastMaxDepth = 64;
constexpr std::size_t kFastInitialCapacity = 4096;

}  // namespace

// parser_ is declared before usable_ and so exists when allocate runs. If that fails, object()
// gives none for each event.
EventParser::EventParser()
    : usable_(parser_.allocate(kFastInitialCapacity, kFastMaxDepth) == simdjson::SUCCESS) {}

std::optional<dom::object> EventParser::object(std::string_view data) {
  // The empty check has to come before front().
  if (!usable_ || data.size() > kMaxEventBytes || data.empty() || data.front() != '{') {
    return std::nullopt;
  }
  dom::element root;
  if (parser_.parse(data.data(), data.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
  dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  return object;
}

bool optional_string(dom::element value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return false;
  out.emplace(text);
  return true;
}

bool unsigned_integer(dom::element value, std::uint64_t max, std::string_view data,
                      std::uint64_t& out) {
  std::uint64_t number = 0;
  // simdjson reports INT64 for integers that fit a signed 64-bit value, and UINT64 only for larger
  // ones.
  if (value.type() == dom::element_type::INT64) {
    std::int64_t signed_number = 0;
    if (value.get_int64().get(signed_number) != simdjson::SUCCESS || signed_number < 0) {
      return false;
    }
    number = static_cast<std::uint64_t>(signed_number);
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

bool may_hold_negative_zero(std::string_view data) {
  for (std::size_t at = data.find("-0"); at != std::string_view::npos;
       at = data.find("-0", at + 1)) {
    // In "[1, -0]" the walk back skips the space and stops at the comma, a match; in "1e-0" it
    // stops at 'e', no match.
    std::size_t before = at;
    while (before > 0 && (data[before - 1] == ' ' || data[before - 1] == '\t' ||
                          data[before - 1] == '\n' || data[before - 1] == '\r')) {
      --before;
    }
    if (before == 0) return true;
    const char c = data[before - 1];
    if (c == ':' || c == ',' || c == '[') return true;
  }
  return false;
}

}  // namespace tarsk::providers::fast_json
