/*
 * Decides from the words after the program's name whether to answer and exit or to let the program
 * start. answer_command_line makes several passes over all the words, and the order of the passes
 * is the order of precedence: help and version, then unknown options, then words that are not
 * links, then links that name nothing. An empty result means go on; a number is the exit code,
 * given once the text has been written and flushed. The last pass relies on the one before it
 * having let only links through.
 */
#include "app/startup/command_line.hpp"

#include <algorithm>

#include "app/dispatch/command_suggestions.hpp"
#include "app/generated_context/app_config.hpp"
#include "app/startup/app_context.hpp"
#include "base/unicode.hpp"

namespace tarsk::app {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;

// A raw string, printed exactly as it stands to standard output for help and to standard error
// after a mistake, so its line breaks and indentation are part of the output.
constexpr std::string_view kUsage = R"(usage: tarsk [tarsk://LINK]
       tarsk invoke <command> [json-arguments | - | @file]
       tarsk invoke --list
       tarsk --help | --version

Without arguments, starts Tarsk. When an instance is running already, the
launch (and LINK, if given) is handed to it and this process exits. LINK
(tarsk://TARGET?NAME=VALUE&…) goes to the interface, which opens TARGET
with those values; a link without a target or a value names nothing and
is refused (exit 2), as is any other word.

While it runs, the program keeps its data in $HOME/.tarsk and serves its
interface bridge on 127.0.0.1. It writes the bridge's address and access
token to $HOME/.tarsk/bridge.json (readable by you alone) and logs
"Tarsk is ready" once it takes commands.

`tarsk invoke <command> [json-arguments]` calls one command of the running
instance through the bridge and prints its JSON result; the arguments are
one JSON object ({} when left out), or `-` to read it from standard input,
`@file` from a file. `tarsk invoke --list` prints the name
of every command. See `tarsk invoke --help`.

Options:
  -h, --help     print this text and exit
  -V, --version  print the version and exit

Environment:
  HOME                      the home folder; data goes to $HOME/.tarsk
  TARSK_LOG                 log level: error, warn, info (default), debug, trace
  TARSK_LOG_FILE            the log file (default $HOME/.tarsk/logs/tarsk.log)
  TARSK_WAIT_FOR_INTERFACE  "1": leave showing the main window to the interface
  TARSK_NOTIFIER_FILE       also append each native message to this file as a
                            JSON line {"title","text","level"}
  XDG_CONFIG_HOME           where user-dirs.dirs, the autostart entry and
                            Cursor's settings are (default $HOME/.config)
  CODEX_HOME                the Codex home the session commands read and
                            repair (default $HOME/.codex)
  LC_ALL, LC_MESSAGES, LANG the language of start-up messages
  http_proxy, https_proxy, all_proxy, no_proxy (and upper-case forms)
                            the proxy used when the settings say "system"
)";

bool is_help(std::string_view word) { return word == "--help" || word == "-h" || word == "help"; }
bool is_version(std::string_view word) { return word == "--version" || word == "-V"; }

// "tarsk:…", the scheme in any case.
bool is_deep_link(std::string_view word) {
  // A word without a colon gives npos, which fails the comparison as well. Passing it also proves
  // the word is at least as long as the scheme, which the three-iterator std::equal below depends
  // on.
  const std::size_t colon = word.find(':');
  if (colon != kDeepLinkScheme.size()) return false;
  // Only the word's side is lowered, so kDeepLinkScheme itself has to be in lower case.
  return std::equal(kDeepLinkScheme.begin(), kDeepLinkScheme.end(), word.begin(),
                    [](char a, char b) { return a == base::unicode::ascii_lower(b); });
}

// A link names something to open: a target after the scheme (and "//") and
// at least one named value after '?'.
bool link_names_something(std::string_view link) {
  // Requires a word that is_deep_link accepted. The extra 1 skips the colon; on a shorter word
  // substr would throw.
  std::string_view rest = link.substr(kDeepLinkScheme.size() + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  const std::size_t question = rest.find('?');
  if (question == std::string_view::npos || question == 0) return false;
  std::string_view query = rest.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // A pair counts when something stands before any '='. In "=x&a=1" the first pair has no name
    // and is passed over, and the second answers true; "&&" holds only empty pairs and ends in
    // false.
    if (!pair.empty() && pair.front() != '=') return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

// What a word that is no subcommand was most likely meant as: `help` or
// `invoke` misspelt, or a command of `tarsk invoke` named on its own.
std::string nearest_subcommand(std::string_view word,
                               const std::function<std::vector<std::string>()>& commands) {
  static const std::vector<std::string> kSubcommands = {"invoke", "help"};
  const auto near = nearest_commands(word, kSubcommands);
  // A word close to `help` is settled here, without asking for the command names.
  if (!near.empty() && near.front() == "help") return "tarsk --help";
  // The names are asked for only when neither subcommand is close, so a misspelt `invoke` goes
  // straight to the plain suggestion at the end.
  if (near.empty() && commands) {
    const std::vector<std::string> names = commands();
    // An exact name is looked for first, so that a correctly spelt command is offered as it is and
    // the nearest match serves only for misspellings.
    if (std::find(names.begin(), names.end(), word) != names.end()) {
      return "tarsk invoke " + std::string(word);
    }
    if (const auto command = nearest_commands(word, names); !command.empty()) {
      return "tarsk invoke " + command.front();
    }
  }
  return "tarsk invoke";
}

}  // namespace

std::string_view usage_text() { return kUsage; }

std::optional<int> answer_command_line(std::span<const std::string_view> words, std::ostream& out,
                                       std::ostream& err,
                                       const std::function<std::vector<std::string>()>& commands) {
  if (words.empty()) return std::nullopt;
  // `tarsk invoke …` has a command line of its own.
  if (words.front() == "invoke") return std::nullopt;
  // Looks at every word before any is refused, so "tarsk --bogus --help" prints the help and exits
  // 0. If both help and version are asked for, the earlier word wins.
  for (std::string_view word : words) {
    if (is_help(word)) {
      out << kUsage;
      out.flush();
      return kExitOk;
    }
    if (is_version(word)) {
      out << kPackageName << ' ' << kAppVersion << '\n';
      out.flush();
      return kExitOk;
    }
  }
  for (std::string_view word : words) {
    // A lone "-" is not taken for an option; it falls through to the next pass and is refused
    // there as an unknown command.
    if (word.size() > 1 && word.front() == '-') {
      err << "tarsk: unknown option '" << word << "'\n\n" << kUsage;
      err.flush();
      return kExitUsage;
    }
  }
  // Ends at the first word that is not a link, so getting past this loop means every word is one.
  for (std::string_view word : words) {
    if (is_deep_link(word)) continue;
    err << "tarsk: unknown command '" << word << "'; did you mean `"
        << nearest_subcommand(word, commands) << "`?\n\n"
        << kUsage;
    err.flush();
    return kExitUsage;
  }
  for (std::string_view word : words) {
    if (link_names_something(word)) continue;
    // Before anything is logged: a running instance's log gets nothing of it.
    constexpr std::size_t kShown = 200;
    // The size is counted in bytes: a link of 200 bytes prints without the ellipsis, one of 201
    // with it.
    err << "tarsk: the link '" << base::unicode::cut_utf8(word, kShown)
        << (word.size() > kShown ? "…" : "")
        << "' names nothing to open (a Tarsk link carries its values after '?')\n";
    err.flush();
    return kExitUsage;
  }
  // Only links that name something are left, and they are for the program to open.
  return std::nullopt;
}

}  // namespace tarsk::app
