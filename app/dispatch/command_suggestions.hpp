#pragma once

// What an unknown command name is answered: "Command {name} not found",
// followed by the registered commands nearest to it, when there are any:
//
//   Command list_conversation not found; did you mean list_conversations,
//   list_conversation_categories or list_archived_conversations?
//
// A registered name is near when, once both are written in lower case with
// '_' for '-' and blanks (and without a "plugin:{plugin}|" prefix, which is
// compared as the command it names),
// - at most a small number of edits (insertions, deletions, substitutions
//   and swaps of two neighbours) turn one into the other: one for a name of
//   up to four characters, two up to nine, three beyond; or
// - every word of the name (its parts between underscores) matches a word
//   of its own, each a different one, and those make up at least half of
//   its words. Two words match when they are equal, when one begins with
//   the other of at least three characters, or when one edit turns one of
//   at least four characters into the other.
// - its words name what the name's words do: a verb of the same sense
//   ("list", "get", "fetch"…; "save", "update", "set"…; "delete",
//   "remove"; "create", "add"…) and every other word of the name matching
//   a word of its own, those being at least half of its other words
//   (update_settings: save_settings).
// A "plugin:" name is offered only plugin commands. At most three names are
// offered: first the names whose words name what was asked (fewest words
// beyond it first, then the same verb before another of its sense), then
// the rest; among equals the fewest edits, then name order. A name that
// differs only in case or separators is offered alone. A name longer than
// any command could be (more than 64 bytes) gets no suggestion; nor does an
// empty one.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::app {

// The registered names nearest to `name`, at most three, nearest first.
std::vector<std::string> nearest_commands(std::string_view name,
                                          std::span<const std::string> registered);

// "Command {name} not found", with "; did you mean …?" when some name is
// near. `shown` is the name as the text shows it (the plugin's command for a
// "plugin:" name), `name` the one compared.
std::string command_not_found_text(std::string_view shown, std::string_view name,
                                   std::span<const std::string> registered);

}  // namespace tarsk::app
