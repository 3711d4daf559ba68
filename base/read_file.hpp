#pragma once

// Reading a whole file into memory, with the operating system's error.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

namespace tarsk::base {

// The bytes of the file at `path` (links followed). A folder is refused with
// EISDIR; a file longer than `max_bytes` with EFBIG, before it is read.
std::expected<std::string, std::error_code> read_file(
    const std::filesystem::path& path,
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace tarsk::base
