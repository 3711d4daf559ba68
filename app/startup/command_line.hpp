#pragma once

// The command line of `tarsk` as a newcomer meets it:
//
//   tarsk [tarsk://LINK]                       start (or hand LINK to the running instance)
//   tarsk invoke <command> [json-arguments]    call a command of the running instance
//   tarsk invoke --list                        every command's name, one a line
//   tarsk --help | -h | help                   usage, exit 0
//   tarsk --version | -V                       the version, exit 0
//
// An option the program does not know prints the usage on standard error
// and exits 2, before anything is created; so does any other word that is
// not a tarsk:// link, naming the nearest subcommand ("tarsk: unknown
// command 'invok'; did you mean `tarsk invoke`?"), and so does a link that
// names nothing (no target, or no value after '?': "tarsk://bogus"), in one
// line. A link that names something is left to the program.

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::app {

// The usage text of `tarsk`.
std::string_view usage_text();

// Answers the words after the program's name when they ask for help, the
// version or are not understood: the exit code, after writing to `out`
// (help, version) or `err` (a mistake). None: start the program.
// `commands` gives the program's command names, asked only for a word that
// is refused (`tarsk list_providers` is offered `tarsk invoke list_providers`).
std::optional<int> answer_command_line(
    std::span<const std::string_view> words, std::ostream& out, std::ostream& err,
    const std::function<std::vector<std::string>()>& commands = {});

}  // namespace tarsk::app
