// The answer to an unknown command name (`nearest_commands`,
// `command_not_found_text`): the first line of the input is the name asked
// for, every further line a registered command (each kept once, as the
// command table holds them).
//
// Whatever the names, and however the nearest ones are ranked:
// - at most three names are offered, each a registered one, none twice and
//   never the name asked for itself; none for an empty name or one of more
//   than 64 bytes;
// - a "plugin:" name is offered plugin commands only;
// - a name registered only in other letter case is offered;
// - what is offered does not change when the name is written in upper case
//   with '-' for '_' (neither spelling registered);
// - the answer's text is "Command {name} not found", and, with names
//   offered, "; did you mean " and those names ("a", "a or b", "a, b or
//   c") and "?".

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/command_suggestions.hpp"
#include "base/unicode.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::command_suggestions_target {
namespace {

using namespace tarsk;

constexpr std::size_t kMaxOffered = 3;
constexpr std::size_t kMaxName = 64;
constexpr std::string_view kPluginPrefix = "plugin:";

bool registered_name(const std::vector<std::string>& registered, std::string_view name) {
  return std::find(registered.begin(), registered.end(), name) != registered.end();
}

// What any answer for `name` must be.
void check_offered(std::string_view name, const std::vector<std::string>& registered,
                   const std::vector<std::string>& offered) {
  FUZZ_CHECK(offered.size() <= kMaxOffered);
  if (name.empty() || name.size() > kMaxName) FUZZ_CHECK(offered.empty());
  const std::set<std::string> distinct(offered.begin(), offered.end());
  FUZZ_CHECK(distinct.size() == offered.size());
  for (const std::string& command : offered) {
    FUZZ_CHECK(registered_name(registered, command));
    FUZZ_CHECK(command != name);
    if (name.starts_with(kPluginPrefix)) FUZZ_CHECK(command.starts_with(kPluginPrefix));
  }
}

std::string expected_text(std::string_view name, const std::vector<std::string>& offered) {
  std::string text = "Command " + std::string(name) + " not found";
  if (offered.empty()) return text;
  text += "; did you mean ";
  for (std::size_t i = 0; i < offered.size(); ++i) {
    if (i > 0) text += i + 1 == offered.size() ? " or " : ", ";
    text += offered[i];
  }
  return text + "?";
}

// The name in upper case with '-' for '_'.
std::string respelled(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '_') {
      c = '-';
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

// The name with the case of every ASCII letter turned.
std::string case_turned(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = base::unicode::ascii_lower(c);
    }
  }
  return out;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(command_suggestions)(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  const std::size_t first_end = text.find('\n');
  const std::string_view name = text.substr(0, first_end);
  std::vector<std::string> registered;
  std::set<std::string_view> seen;
  if (first_end != std::string_view::npos) {
    text.remove_prefix(first_end + 1);
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      const std::string_view line = text.substr(0, end);
      if (seen.insert(line).second) registered.emplace_back(line);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
  }

  const std::vector<std::string> offered = app::nearest_commands(name, registered);
  check_offered(name, registered, offered);
  FUZZ_CHECK(app::nearest_commands(name, registered) == offered);
  FUZZ_CHECK(app::command_not_found_text(name, name, registered) == expected_text(name, offered));

  const std::string upper = respelled(name);
  if (upper != name && !name.starts_with(kPluginPrefix) && !registered_name(registered, name) &&
      !registered_name(registered, upper)) {
    FUZZ_CHECK(app::nearest_commands(upper, registered) == offered);
  }

  // (A name that is "plugin:" in some letter case is left out: only the
  // lower-case one names a plugin's command.)
  const std::string turned = case_turned(name);
  std::string lower(name.substr(0, kPluginPrefix.size()));
  for (char& c : lower) c = base::unicode::ascii_lower(c);
  if (turned != name && !name.empty() && name.size() <= kMaxName && lower != kPluginPrefix) {
    const std::vector<std::string> only = {turned};
    FUZZ_CHECK(app::nearest_commands(name, only) == only);
  }
  return 0;
}

}  // namespace tarsk::fuzz::command_suggestions_target
