#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cadrel {

// Decodes `bytes` as UTF-8 into `out`, each invalid sequence (its longest
// valid start) as one U+FFFD, except for an incomplete sequence at the very
// end, whose length is returned so that a streaming caller can complete it
// with the next chunk (a caller at the end of its input replaces it).
std::size_t append_utf8_lossy(std::string& out, std::string_view bytes);

// The whole text with every invalid or cut sequence replaced.
std::string utf8_lossy(std::string_view bytes);

}  // namespace cadrel
