#pragma once

// JSON values that a test writes as text.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string_view>

#include "base/json/parse.hpp"

namespace tarsk::testing {

// The value `text` parses to; a text that does not parse fails the test and
// gives null.
nlohmann::ordered_json parsed(std::string_view text);

// `text` read by base::json::parse_streamed with `shape`, whole
// (`piece` 0) or from a source giving `piece` bytes at a time, with the
// elements handed over put back into their arrays: what `parse` gives, when
// the streamed reading holds. The error when the read fails, or "misplaced
// element" when an element's place does not match the document's.
// `handed` receives how many elements were handed over.
base::json::ReadResult<nlohmann::ordered_json> streamed_and_put_back(
    std::string_view text, const base::json::StreamShape& shape, std::size_t piece = 0,
    std::size_t* handed = nullptr);

}  // namespace tarsk::testing
