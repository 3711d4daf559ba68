#pragma once

// The preview cut applied to the texts of agent tool calls before they are
// stored or shown. (The check of the catalogue snapshot's source commit,
// the other shared text check, is validate_source_commit in
// core/model_catalog/snapshot.hpp, beside the snapshot loader that uses it.)

#include <cstddef>
#include <string>
#include <string_view>

namespace tarsk::core {

// The longest preview kept whole, in characters.
inline constexpr std::size_t kPreviewMaxCharacters = 500;

// The text itself when it has at most 500 characters (Unicode scalar values),
// else its first 500 characters followed by "…" (U+2026). Never splits a
// character.
std::string truncate_preview(std::string_view text);

}  // namespace tarsk::core
