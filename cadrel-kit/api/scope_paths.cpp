/*
 * Brings paths into a comparable form, either from their text alone or by asking the file system,
 * and turns a failed lookup into an error text.
 */
#include "cadrel-kit/api/scope_paths.hpp"

#include <system_error>
#include <vector>

namespace cadrel {

namespace fs = std::filesystem;

fs::path lexical_normalize(const fs::path& path) {
  fs::path out = path.root_path();
  std::vector<fs::path> names;
  for (const fs::path& part : path.relative_path()) {
    if (part == ".") continue;
    if (part == "..") {
      // With no name left to remove, ".." disappears: "/../a" gives "/a" and "../a" gives "a".
      if (!names.empty()) names.pop_back();
      continue;
    }
    if (part.empty()) continue;  // the empty name after a trailing separator
    names.push_back(part);
  }
  for (const fs::path& name : names) out /= name;
  return out;
}

std::optional<fs::path> canonicalize_nearest_existing(const fs::path& path) {
  std::error_code ec;
  fs::path current = path;
  for (;;) {
    const fs::file_status status = fs::status(current, ec);
    // An unreadable path is treated like a missing one: both move on to the parent.
    if (!ec && status.type() != fs::file_type::not_found) {
      fs::path canonical = fs::canonical(current, ec);
      if (ec) return std::nullopt;
      return canonical;
    }
    // A bare root, or a relative path with no parent left, ends the climb, so the loop always
    // finishes.
    if (!current.has_relative_path()) return std::nullopt;
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) return std::nullopt;
    current = std::move(parent);
  }
}

std::expected<fs::path, std::string> require_canonical(const std::optional<fs::path>& canonical,
                                                       std::string_view shown) {
  if (!canonical) return std::unexpected("Cannot verify '" + std::string(shown) + "'");
  return *canonical;
}

}  // namespace cadrel
