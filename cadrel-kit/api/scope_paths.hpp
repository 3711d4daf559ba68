#pragma once

// Path helpers of the tool-permission scope check: a purely lexical
// normalisation, and the canonical form of a path that may not exist yet.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cadrel {

// Rebuilds the path from its components without touching the file system:
// the root is kept, "." is dropped, ".." removes the last kept name (and
// nothing when none is left), every other name is appended.
std::filesystem::path lexical_normalize(const std::filesystem::path& path);

// The canonical absolute form of the path when its metadata can be read,
// else that of its nearest ancestor that can be read (the missing tail is
// not appended); none when no ancestor can be read or canonicalisation
// fails.
std::optional<std::filesystem::path> canonicalize_nearest_existing(
    const std::filesystem::path& path);

// The canonical path, or "Cannot verify '{shown}'" when there is none.
std::expected<std::filesystem::path, std::string> require_canonical(
    const std::optional<std::filesystem::path>& canonical, std::string_view shown);

}  // namespace cadrel
