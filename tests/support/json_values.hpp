#pragma once

// JSON values that a test writes as text.

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace tarsk::testing {

// The value `text` parses to; a text that does not parse fails the test and
// gives null.
nlohmann::ordered_json parsed(std::string_view text);

}  // namespace tarsk::testing
