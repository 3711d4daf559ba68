#pragma once

// The selection toolbar's commands: the retry of monitoring, the shortcut
// trigger, the toolbar page's window commands (ready, pin, overflow,
// surface), the status, snapshot, input and permission commands, and the
// actions on a captured selection (resolve applications, close, copy,
// search, stop, translate target, drag end). Every one is a task command
// over the controller registered as a state record.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> selection_toolbar_commands();

// The search URL for a selected text: every "%s" of the trimmed template
// replaced with the text's UTF-8 bytes, each but A–Z, a–z, 0–9, "-", ".",
// "_" and "~" written "%XX" (upper-case hexadecimal).
std::string selection_search_url(std::string_view url_template, std::string_view text);

// A result as it goes to the clipboard: closed think sections removed, and
// an unclosed one (the first "<think" when ">" or a space follows) cut off
// with the white space before it.
std::string copyable_result_text(std::string_view output);

}  // namespace tarsk::app
