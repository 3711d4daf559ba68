#pragma once

// JSON texts for callers that never hold a value of their own: the compact
// text of a string, and a text read through the typed readers. Neither needs
// <nlohmann/json.hpp> in the calling file.

#include <string>
#include <string_view>

#include "base/json/read.hpp"

namespace tarsk::base::json {

// The compact text of a string value ("\"a\\nb\""), as `compact` writes it.
std::string compact_string(std::string_view text);

// Parses `text` as `parse` does (repeated keys kept, so that the record
// readers refuse them) and hands the value to `read`, whose result is
// returned; a parse error is returned as it stands.
ReadResult<void> read_text(std::string_view text, CallableRef<ReadResult<void>(const Json&)> read);

// Parses `text` as `parse_lenient` does and hands the value to `read`,
// whose result is returned; a parse error is returned as it stands.
ReadResult<void> read_text_lenient(std::string_view text,
                                   CallableRef<ReadResult<void>(const Json&)> read);

}  // namespace tarsk::base::json
