#pragma once

// Where an installed agent program lives.
//
// `find_program_on_path`, in order:
//   1. a name holding "/" or "\" that names an existing regular file is
//      returned unchanged;
//   2. the PATH search: the first executable regular file named `name` in the
//      folders of the program's current PATH (core/mcp_client's
//      `choose_stdio_program`); a result that is not UTF-8 is passed over;
//   3. the user profile folder joined with ".grok/bin", ".local/bin" and
//      ".cargo/bin", then "/opt/homebrew/bin" and "/usr/local/bin", each
//      joined with the name: the first that is a regular file (links
//      followed; a folder does not count).
// Every failure counts as not found; it never reports an error and starts no
// process.

#include <optional>
#include <string>
#include <string_view>

namespace tarsk::acp {

std::optional<std::string> find_program_on_path(std::string_view name);

}  // namespace tarsk::acp
