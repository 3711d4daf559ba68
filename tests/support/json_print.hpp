#pragma once

// How GoogleTest shows a JSON value in a failed assertion: its compact text
// (bad UTF-8 as U+FFFD). GoogleTest finds this overload by argument-dependent
// lookup in place of the value's stream operator, so a test that compares
// values does not compile the library's writer again.

#include <nlohmann/json_fwd.hpp>

#include <iosfwd>

namespace nlohmann {

void PrintTo(const ordered_json& value, std::ostream* out);

}  // namespace nlohmann
