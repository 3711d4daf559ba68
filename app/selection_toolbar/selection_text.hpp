#pragma once

// Small rules of reading a selection: which texts are worth a toolbar, and
// the key of a selection read through the clipboard.

#include <string>
#include <string_view>

namespace tarsk::app {

// Whether the text holds one character that is neither white space nor an
// invisible format or control character. An empty text is not actionable.
bool is_actionable_text(std::string_view text);

// "clipboard:" and 16 lower-case hex digits: SipHash-1-3 (keys 0) of the
// text's bytes and one 0xFF byte. Equal texts give equal keys.
std::string clipboard_selection_key(std::string_view text);

}  // namespace tarsk::app
