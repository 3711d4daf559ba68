/*
 * Reads and writes in binary mode, so the bytes a test compares are exactly those on disk.
 */
#include "tests/support/files.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace tarsk::testing {

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& file, std::string_view bytes) {
  // A bare name such as "a.txt" has no parent, and there is then no folder to create.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // A directory iterator gives entries in no specified order, so sorting makes the result
  // comparable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tarsk::testing
