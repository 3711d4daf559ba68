/*
 * Reduces an agent's error text to one short message. A JSON envelope found in the text is first
 * taken apart by the recursive unwrapper, and its data becomes the text to judge. Then the first
 * rule that matches gives the result: npm output, process exit, missing program, and last the
 * plain text. The order of the rules matters because one text can match several, as when an exit
 * message quotes npm output.
 */
#include "acp-client/runtime/exit_summary.hpp"

#include <nlohmann/json.hpp>

#include <vector>

#include "base/json/parse.hpp"
#include "base/unicode.hpp"

namespace tarsk::acp {
namespace {

using base::json::Json;

constexpr std::size_t kSummaryCharacters = 400;

bool is_envelope(const Json& value) {
  if (!value.is_object()) return false;
  auto spawned = value.find("spawned_at");
  return spawned != value.end() && spawned->is_string() && value.contains("data");
}

// The search resumes behind the inserted text, so a replacement is not scanned again. The pattern
// must not be empty: it would match at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

std::string first_characters(std::string_view text) {
  return std::string(base::unicode::first_code_points(text, kSummaryCharacters));
}

std::string npm_summary(std::string_view from_npm) {
  std::string text = replace_all(std::string(from_npm), "\\n", "\n");
  text = replace_all(std::move(text), "\\\"", "\"");
  std::string joined;
  std::size_t start = 0;
  // The bound includes the size so that the last line is handled even without a line break. For
  // "a\nb", start goes 0, 2, 4 and the loop ends, as 4 is past the size of 3.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto line = base::unicode::trim_white_space(std::string_view(text).substr(start, end - start));
    if (!line.empty()) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(line);
    }
    start = end + 1;
  }
  return first_characters(joined);
}

}  // namespace

std::pair<Json, bool> unwrap_spawned_at_envelopes(Json value) {
  if (value.is_array()) {
    bool changed = false;
    for (auto& element : value) {
      auto [unwrapped, replaced] = unwrap_spawned_at_envelopes(std::move(element));
      element = std::move(unwrapped);
      changed = changed || replaced;
    }
    return {std::move(value), changed};
  }
  // Tested before the plain object case, which would otherwise keep the envelope and only unwrap
  // its members. The inner flag can be dropped because removing this envelope is already a change.
  if (is_envelope(value)) {
    auto [data, replaced] = unwrap_spawned_at_envelopes(std::move(value["data"]));
    (void)replaced;
    return {std::move(data), true};
  }
  if (value.is_object()) {
    bool changed = false;
    for (auto& [key, member] : value.items()) {
      (void)key;
      auto [unwrapped, replaced] = unwrap_spawned_at_envelopes(std::move(member));
      member = std::move(unwrapped);
      changed = changed || replaced;
    }
    return {std::move(value), changed};
  }
  return {std::move(value), false};
}

std::string summarize_agent_exit_error(std::string_view input, std::string_view command) {
  std::string text(input);
  if (auto brace = text.find('{'); brace != std::string::npos) {
    if (auto parsed = base::json::parse(std::string_view(text).substr(brace))) {
      auto [unwrapped, replaced] = unwrap_spawned_at_envelopes(std::move(*parsed));
      // Without a replacement the text stays as it came, including what precedes the brace. With
      // one, that prefix is lost: "failed: " does not survive in front of the data.
      if (replaced)
        text =
            unwrapped.is_string() ? unwrapped.get<std::string>() : base::json::compact(unwrapped);
    }
  }
  if (auto npm = text.find("npm error"); npm != std::string::npos)
    return npm_summary(std::string_view(text).substr(npm));
  if (auto exited = text.find("Process exited"); exited != std::string::npos)
    return first_characters(std::string_view(text).substr(exited));
  std::string trimmed(base::unicode::trim_white_space(text));
  // The lowercase copy serves only the search; the message keeps the original spelling.
  const std::string lower = base::unicode::ascii_lowercase(trimmed);
  if (lower.find("os error 2") != std::string::npos ||
      lower.find("no such file or directory") != std::string::npos ||
      lower.find("cannot find the file specified") != std::string::npos) {
    return "failed to start `" + std::string(command) + "`: " + trimmed;
  }
  if (trimmed.empty()) return "unknown error";
  if (base::unicode::count_code_points(trimmed) > kSummaryCharacters)
    return first_characters(trimmed) + "\u2026";
  return trimmed;
}

}  // namespace tarsk::acp
