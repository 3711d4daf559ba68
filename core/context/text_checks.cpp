/*
 * Cuts a text to its leading code points; equal byte sizes mean nothing was dropped, so no
 * ellipsis is added.
 */
#include "core/context/text_checks.hpp"

#include "base/unicode.hpp"

namespace tarsk::core {

std::string truncate_preview(std::string_view text) {
  const std::string_view head = base::unicode::first_code_points(text, kPreviewMaxCharacters);
  if (head.size() == text.size()) return std::string(text);
  std::string out(head);
  out += "…";
  return out;
}

}  // namespace tarsk::core
