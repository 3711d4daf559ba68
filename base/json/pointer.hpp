#pragma once

// JSON Pointer look-up (RFC 6901): "" is the whole value, "/a/0/b~1c" the
// member "b/c" of the first element of the member "a". In a reference
// token "~1" stands for "/" and "~0" for "~". An array index is "0" or a
// decimal number without leading zeros; "-" (the element after the last)
// names nothing. A member given twice (the strict reader keeps both) is
// found at its first occurrence.

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace tarsk::base::json {

using Json = nlohmann::ordered_json;

// The value `pointer` names inside `root`, or null when it names nothing:
// no such member or element, a token that steps into a string, number,
// boolean or null, or a pointer that is not valid (not empty and not
// starting with "/", or a "~" not followed by "0" or "1").
const Json* find_pointer(const Json& root, std::string_view pointer);

}  // namespace tarsk::base::json
