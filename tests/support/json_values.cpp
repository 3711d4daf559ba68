/*
 * Turns test text into JSON values, either in one parse or through the streaming parser. The
 * second way collects the elements the parser hands to the sink, then rebuilds the document from
 * them, checking each one's place as it goes.
 */
#include "tests/support/json_values.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"

namespace tarsk::testing {

nlohmann::ordered_json parsed(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << value.error().message;
  return value ? *value : nlohmann::ordered_json();
}

}  // namespace tarsk::testing

namespace tarsk::testing {

base::json::ReadResult<nlohmann::ordered_json> streamed_and_put_back(
    std::string_view text, const base::json::StreamShape& shape, std::size_t piece,
    std::size_t* handed) {
  using Json = nlohmann::ordered_json;
  std::vector<std::pair<base::json::StreamedElement, Json>> elements;
  std::vector<std::string> keys;
  const base::json::StreamedElementSink sink = [&](const base::json::StreamedElement& where,
                                                   Json&& value) {
    // The key is copied into a string of its own, and the check below uses that copy rather than
    // `where.key`.
    keys.emplace_back(where.key);
    elements.emplace_back(where, std::move(value));
    return true;
  };
  std::size_t at = 0;
  // Gives at most `piece` bytes a call and 0 at the end: ten bytes with `piece` 4 come as 4, 4, 2,
  // then 0.
  const base::json::TextSource source = [&](std::span<char> out) {
    const std::size_t n = std::min({piece, out.size(), text.size() - at});
    std::copy_n(text.data() + at, n, out.data());
    at += n;
    return n;
  };
  auto document = piece == 0 ? base::json::parse_streamed(text, shape, sink)
                             : base::json::parse_streamed(source, shape, sink);
  if (!document) return document;
  if (handed != nullptr) *handed = elements.size();
  const base::json::ReadError misplaced{"misplaced element"};
  for (std::size_t i = 0; i < elements.size(); ++i) {
    auto& [where, value] = elements[i];
    Json* array = &*document;
    // For an object root the array is one of its members; otherwise the root itself must be the
    // array.
    if (document->is_object()) {
      // An ordered object is a vector of pairs underneath, so a member can be found by its
      // position and its key then compared.
      auto& members = static_cast<Json::object_t::Container&>(document->get_ref<Json::object_t&>());
      if (where.member >= members.size() || members[where.member].first != keys[i])
        return std::unexpected(misplaced);
      array = &members[where.member].second;
    }
    // Elements must come in order without gaps: index 2 fits only when the array already holds
    // two.
    if (!array->is_array() || array->size() != where.index) return std::unexpected(misplaced);
    array->push_back(std::move(value));
  }
  return document;
}

}  // namespace tarsk::testing
