#pragma once

// The tools of the built-in file server: read a text file, list a folder,
// find entries by name. Paths are used as given (absolute or relative to the
// working directory) with the program's own rights; nothing is written. The
// program's own data folder (its database, master key and bridge token) is
// refused, however a path leads there: "Error reading file '{path}': ",
// "Error listing directory '{path}': " or "Error searching files in
// '{path}': " followed by kAppDataRefusal.
// Links are never followed inside a folder, so a walk always ends. None of
// them fails: every problem is a text for the model with the error flag.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/builtin_tools/tool_arguments.hpp"
#include "core/mcp_client/tool_call.hpp"

namespace tarsk::core::builtin_tools {

using mcp::McpToolOutput;

inline constexpr std::string_view kAppDataRefusal =
    "Access to the application data folder is refused";

// What read_file gives back at most, before the notice.
inline constexpr std::uint64_t kReadFileOutputBytes = 50000;
// What read_file holds in memory at most: a larger file is refused.
inline constexpr std::uint64_t kReadFileMaxBytes = 16 * 1024 * 1024;

// {"path"}: the whole file as UTF-8, cut to kReadFileOutputBytes. Only
// regular files are read (a FIFO or a device would hold the call).
McpToolOutput read_file(const Json& arguments);

// {"path" = "."}: one line per entry, folders ("📁 name/") before files
// ("📄 name (size)"), in byte order.
McpToolOutput list_directory(const Json& arguments);

// {"path" = ".", "pattern" = "*", "max_results" = 50}: paths of entries
// whose lower-cased name contains the lower-cased pattern ("*" matches
// all), depth first, dot entries neither matched nor entered.
McpToolOutput search_files(const Json& arguments);

// The size with one decimal in B, KB, MB, GB or TB (steps of 1024; ties to
// even: 1280 bytes are "1.2 KB").
std::string format_file_size(std::uint64_t bytes);

}  // namespace tarsk::core::builtin_tools
