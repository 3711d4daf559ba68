#pragma once

// Whether a selection-toolbar record is usable: the checks that the settings
// save, the toolbar and the tray menu apply before they store or use one.
// Reading (selection_toolbar.hpp) checks only the JSON form; these check the
// values. Each function reports the first rule that fails as a Validation
// error whose English message callers pass on unchanged; none changes the
// record. Lengths are counted in bytes of the UTF-8 text, trimming removes
// Unicode white space, and texts are compared exactly. Pure and thread-safe.

#include <string_view>

#include "core/error.hpp"
#include "core/types/settings/selection_toolbar.hpp"

namespace tarsk::core {

// Success, or Validation with the message of the first failed rule.
using SelectionToolbarCheck = Result<void>;

// The whole record: shortcuts, target language, search URL, the application
// list (ids unique after trimming), the tools (identities unique, custom
// tools with a UUID id, a name and a valid icon, every AI configuration
// valid) and the six built-in tools each present.
SelectionToolbarCheck validate_selection_toolbar_settings(const SelectionToolbarSettings& settings);

// One AI tool's configuration: a prompt containing "{selection}", provider
// and model both set (and not blank) or both unset, temperature within 0..2,
// top_p within 0..1, max_tokens at least 1.
SelectionToolbarCheck validate_selection_toolbar_ai_config(const SelectionToolbarAiConfig& ai);

// A search URL template: after trimming, 7 to 512 bytes, starting with
// "http://" or "https://" (lower case) and containing "%s".
bool is_valid_search_url_template(std::string_view url);

}  // namespace tarsk::core
