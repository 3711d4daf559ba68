#pragma once

// The one readable line that says why an agent connection ended.
//
// `summarize_agent_exit_error(text, command)`, with T the error's display
// text:
// 1. Envelope: when T has a "{", the rest of T from the first "{" is read
//    as one JSON value; if that works and `unwrap_spawned_at_envelopes`
//    replaced something, T becomes the result (its text when it is a JSON
//    string, else its compact JSON). Only the first "{" is tried.
// 2. npm: when T contains "npm error": T from its first occurrence, "\\n"
//    (backslash, n) turned into line breaks and "\\\"" into quotes, the lines
//    trimmed, empty ones dropped, joined with single spaces; at most 400
//    characters.
// 3. Exit: when T contains "Process exited": at most 400 characters from its
//    first occurrence.
// 4. Missing program: T trimmed; when it contains "os error 2", "no such
//    file or directory" or "cannot find the file specified" (any case):
//    "failed to start `{command}`: {trimmed}".
// 5. Otherwise the trimmed text; cut to 400 characters and "…" when longer;
//    "unknown error" when empty.
// Characters are Unicode scalar values: a cut never splits one.
//
// An envelope is an object with a string "spawned_at" and a "data" member:
// it stands for its data (the form a failed connection task's error takes).

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "base/json/value.hpp"

namespace tarsk::acp {

// Replaces every envelope by its (unwrapped) "data", depth first; the flag
// tells whether anything was replaced.
std::pair<base::json::Json, bool> unwrap_spawned_at_envelopes(base::json::Json value);

std::string summarize_agent_exit_error(std::string_view text, std::string_view command);

}  // namespace tarsk::acp
