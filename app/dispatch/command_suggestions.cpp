#include "app/dispatch/command_suggestions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <utility>

#include "base/unicode.hpp"

namespace tarsk::app {
namespace {

constexpr std::size_t kMaxSuggestions = 3;
constexpr std::size_t kMaxComparedName = 64;
constexpr std::string_view kPluginPrefix = "plugin:";

// The command a name stands for, in the form names are compared in: lower
// case, '_' for '-' and blanks, no "plugin:{plugin}|" in front and no '_' at
// either end.
std::string compared_form(std::string_view name) {
  if (name.starts_with(kPluginPrefix)) {
    const std::size_t bar = name.find('|');
    name = bar == std::string_view::npos ? name.substr(kPluginPrefix.size()) : name.substr(bar + 1);
  }
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    out.push_back(c == '-' || c == ' ' || c == '\t' ? '_' : base::unicode::ascii_lower(c));
  }
  const std::size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('_') - first + 1);
}

std::vector<std::string_view> words_of(std::string_view name) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '_') continue;
    if (i > start) words.push_back(name.substr(start, i - start));
    start = i + 1;
  }
  return words;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) from
// `a` to `b`; both are short, as the callers bound them.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // Three rows: the one before the previous one is needed for swaps.
  std::vector<std::size_t> before(m + 1), previous(m + 1), current(m + 1);
  for (std::size_t j = 0; j <= m; ++j) previous[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[m];
}

std::size_t allowed_edits(std::size_t length) {
  if (length <= 4) return 1;
  if (length <= 9) return 2;
  return 3;
}

bool words_match(std::string_view asked, std::string_view known) {
  if (asked == known) return true;
  const std::string_view shorter = asked.size() <= known.size() ? asked : known;
  const std::string_view longer = asked.size() <= known.size() ? known : asked;
  if (shorter.size() >= 3 && longer.starts_with(shorter)) return true;
  return shorter.size() >= 4 && longer.size() - shorter.size() <= 1 &&
         edit_distance(asked, known) <= 1;
}

// Every asked word matches a word of the known name of its own, and those
// are at least half of the known name's words.
bool shares_words(const std::vector<std::string_view>& asked,
                  const std::vector<std::string_view>& known) {
  if (asked.empty() || known.empty() || asked.size() > known.size()) return false;
  if (asked.size() * 2 < known.size()) return false;
  std::vector<bool> taken(known.size(), false);
  for (std::string_view word : asked) {
    bool matched = false;
    for (std::size_t k = 0; k < known.size() && !matched; ++k) {
      if (!taken[k] && words_match(word, known[k])) {
        taken[k] = true;
        matched = true;
      }
    }
    if (!matched) return false;
  }
  return true;
}

// The senses of the verbs command names begin with. A name's words split
// into its verb (the first word of a sense) and the words that name what
// it acts on.
enum class Sense { none, read, write, remove, make };

Sense sense_of(std::string_view word) {
  static constexpr std::pair<std::string_view, Sense> kVerbs[] = {
      {"list", Sense::read},    {"get", Sense::read},      {"fetch", Sense::read},
      {"show", Sense::read},    {"read", Sense::read},     {"load", Sense::read},
      {"view", Sense::read},    {"save", Sense::write},    {"update", Sense::write},
      {"set", Sense::write},    {"edit", Sense::write},    {"change", Sense::write},
      {"modify", Sense::write}, {"write", Sense::write},   {"put", Sense::write},
      {"store", Sense::write},  {"delete", Sense::remove}, {"remove", Sense::remove},
      {"drop", Sense::remove},  {"create", Sense::make},   {"add", Sense::make},
      {"new", Sense::make},     {"make", Sense::make},
  };
  for (const auto& [verb, sense] : kVerbs) {
    if (word == verb) return sense;
  }
  return Sense::none;
}

struct NameWords {
  Sense sense = Sense::none;  // of its first verb
  std::string_view verb;
  std::vector<std::string_view> subjects;
};

NameWords name_words(std::string_view name) {
  NameWords out;
  for (std::string_view word : words_of(name)) {
    const Sense sense = sense_of(word);
    if (sense != Sense::none && out.sense == Sense::none) {
      out.sense = sense;
      out.verb = word;
    } else {
      out.subjects.push_back(word);
    }
  }
  return out;
}

// How well a known name's words name what the asked name's words ask for:
// a verb of the same sense (or none on either side) and every asked
// subject word matched by a subject word of its own. The known name's
// subject words left over, and another verb than the asked one, count
// against it.
struct WordFit {
  bool fits = false;
  std::size_t extra_subjects = 0;
  bool other_verb = false;
};

WordFit word_fit(const NameWords& asked, const NameWords& known) {
  WordFit fit;
  if (asked.subjects.empty() || asked.sense != known.sense) return fit;
  if (known.subjects.size() < asked.subjects.size()) return fit;
  std::vector<bool> taken(known.subjects.size(), false);
  for (std::string_view word : asked.subjects) {
    bool matched = false;
    for (std::size_t k = 0; k < known.subjects.size() && !matched; ++k) {
      if (!taken[k] && words_match(word, known.subjects[k])) taken[k] = matched = true;
    }
    if (!matched) return fit;
  }
  fit.fits = true;
  fit.extra_subjects = known.subjects.size() - asked.subjects.size();
  fit.other_verb = asked.verb != known.verb;
  return fit;
}

}  // namespace

std::vector<std::string> nearest_commands(std::string_view name,
                                          std::span<const std::string> registered) {
  if (name.empty() || name.size() > kMaxComparedName) return {};
  const std::string asked = compared_form(name);
  if (asked.empty()) return {};
  const std::vector<std::string_view> asked_words = words_of(asked);
  const NameWords asked_parts = name_words(asked);

  // Ranked: a name that differs only in case or separators alone; then the
  // names whose words name the asked thing (fewest words left over, the
  // same verb before another of its sense); then by edits and name.
  using Rank = std::tuple<bool, bool, std::size_t, bool, std::size_t, std::string_view>;
  std::vector<Rank> near;
  const bool asked_plugin = name.starts_with(kPluginPrefix);
  for (const std::string& candidate : registered) {
    if (candidate == name) continue;
    if (asked_plugin && !std::string_view(candidate).starts_with(kPluginPrefix)) continue;
    const std::string known = compared_form(candidate);
    const std::size_t edits = edit_distance(asked, known);
    const NameWords known_parts = name_words(known);
    const WordFit fit = word_fit(asked_parts, known_parts);
    // A name whose words name what was asked (another verb of the same
    // sense too) comes in when the asked words are at least half of what
    // it names.
    const bool named_alike =
        fit.fits && asked_parts.subjects.size() * 2 >= known_parts.subjects.size();
    if (edits <= allowed_edits(asked.size()) || shares_words(asked_words, words_of(known)) ||
        named_alike) {
      near.emplace_back(edits != 0, !fit.fits, fit.extra_subjects, fit.other_verb, edits,
                        candidate);
    }
  }
  std::sort(near.begin(), near.end());
  // A name that differs only in case or separators is the one meant.
  if (!near.empty() && !std::get<0>(near.front())) near.resize(1);
  std::vector<std::string> out;
  for (const auto& rank : near) {
    const std::string_view candidate = std::get<5>(rank);
    if (out.size() == kMaxSuggestions) break;
    out.emplace_back(candidate);
  }
  return out;
}

std::string command_not_found_text(std::string_view shown, std::string_view name,
                                   std::span<const std::string> registered) {
  std::string text = fmt::format("Command {} not found", shown);
  const std::vector<std::string> near = nearest_commands(name, registered);
  if (near.empty()) return text;
  text += "; did you mean ";
  for (std::size_t i = 0; i < near.size(); ++i) {
    if (i > 0) text += i + 1 == near.size() ? " or " : ", ";
    text += near[i];
  }
  text += '?';
  return text;
}

}  // namespace tarsk::app
