#pragma once

// Whole-file reads and writes and folder listings for tests that check what
// the code left on disk.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::testing {

// The bytes of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& file);

// Writes the bytes over any earlier content, creating the parent folders
// first.
void write_file(const std::filesystem::path& file, std::string_view bytes);

// The names of a folder's entries, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

}  // namespace tarsk::testing
