/*
 * Turns a toolbar input and the language choices into the content of a first user message. A
 * caller first resolves the selection text and the language names, then fills the tool's template
 * with them, and last wraps the filled prompt, adding the image when the input is a screenshot.
 * The functions share nothing but a constant name table, so they need no lock. Unusable input
 * comes back as an error string.
 */
#include "app/selection_toolbar/toolbar_prompt.hpp"

#include <array>
#include <utility>

#include "base/base64.hpp"
#include "base/unicode.hpp"

namespace tarsk::app {

namespace {

struct LanguageName {
  std::string_view code;
  std::string_view name;
};

// The codes are lower case and the count is spelled out, so a new entry needs the 48 raised. A
// count larger than the list would add entries with an empty code, which would match an empty
// language code.
constexpr std::array<LanguageName, 48> kLanguageNames = {{
    {"en", "English"},
    {"en-us", "English"},
    {"zh-cn", "Simplified Chinese"},
    {"zh-tw", "Traditional Chinese"},
    {"ja", "Japanese"},
    {"ko", "Korean"},
    {"fr", "French"},
    {"de", "German"},
    {"es", "Spanish"},
    {"ru", "Russian"},
    {"hi", "Hindi"},
    {"ar", "Arabic"},
    {"pt", "Portuguese"},
    {"pt-br", "Brazilian Portuguese"},
    {"it", "Italian"},
    {"nl", "Dutch"},
    {"pl", "Polish"},
    {"tr", "Turkish"},
    {"th", "Thai"},
    {"vi", "Vietnamese"},
    {"id", "Indonesian"},
    {"ms", "Malay"},
    {"fil", "Filipino"},
    {"uk", "Ukrainian"},
    {"cs", "Czech"},
    {"sv", "Swedish"},
    {"da", "Danish"},
    {"fi", "Finnish"},
    {"no", "Norwegian"},
    {"nb", "Norwegian"},
    {"el", "Greek"},
    {"he", "Hebrew"},
    {"ro", "Romanian"},
    {"hu", "Hungarian"},
    {"bg", "Bulgarian"},
    {"sk", "Slovak"},
    {"hr", "Croatian"},
    {"sr", "Serbian"},
    {"bn", "Bengali"},
    {"ta", "Tamil"},
    {"te", "Telugu"},
    {"ur", "Urdu"},
    {"fa", "Persian"},
    {"kk", "Kazakh"},
    {"mn", "Mongolian"},
    {"km", "Khmer"},
    {"lo", "Lao"},
    {"my", "Burmese"},
}};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only 'A' to 'Z' are shifted, so 'C' (67) meets 'c' (99); other bytes must be equal.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The result points into the constant table and stays valid for the whole run of the program; null
// means no entry.
const LanguageName* find_language(std::string_view code) {
  for (const auto& entry : kLanguageNames) {
    if (equal_ignoring_ascii_case(entry.code, code)) return &entry;
  }
  return nullptr;
}

// `from` must not be empty, or the search would find the same place again without end. The search
// goes on behind each match in the source text, so inserted text is not scanned again in this
// pass.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
  }
  out.append(text, at);
  return out;
}

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = base::unicode::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::expected<std::string, std::string> resolve_selection_text(
    const ToolbarInput& input, const std::optional<std::string>& source_text) {
  if (std::holds_alternative<ScreenshotInput>(input)) {
    if (source_text) return std::unexpected(std::string(kScreenshotSourceOverride));
    return std::string("the attached screenshot");
  }
  // An override of only white space is refused below; the captured text does not step in for it.
  const std::string& candidate =
      source_text ? *source_text : std::get<SelectionObservation>(input).text;
  if (base::unicode::trim_white_space(candidate).empty()) {
    return std::unexpected(std::string(kSourceTextRequired));
  }
  return candidate;
}

std::string language_display_name(std::string_view code) {
  if (const auto* found = find_language(code)) return std::string(found->name);
  // "de-AT" misses as a whole and is found as "de", giving "German". "zh-hk" falls back to "zh",
  // which has no entry, so "zh-hk" itself is returned.
  if (const std::size_t hyphen = code.find('-'); hyphen != std::string_view::npos) {
    if (const auto* found = find_language(code.substr(0, hyphen))) return std::string(found->name);
  }
  return std::string(code);
}

PromptLanguages resolve_prompt_languages(const ToolRunLanguages& options,
                                         const core::AppSettings& settings) {
  std::optional<std::string> source = trimmed_non_empty(options.source_language);
  // Compared after trimming and with case, so " auto " counts as automatic detection too.
  if (source == "auto") source.reset();
  std::string target;
  if (auto chosen = trimmed_non_empty(options.target_language)) {
    target = std::move(*chosen);
  } else if (auto stored =
                 trimmed_non_empty(settings.selection_toolbar.translate_target_language)) {
    target = std::move(*stored);
  } else {
    target = settings.language;
  }
  PromptLanguages names;
  names.source = source ? language_display_name(*source)
                        : std::string("the automatically detected source language");
  names.target = language_display_name(target);
  names.app = language_display_name(settings.language);
  return names;
}

// The selection goes in last so that braces in the user's text survive: a selected
// "{app_language}" reaches the model as written.
std::string fill_toolbar_prompt(std::string_view prompt, std::string_view selection,
                                const PromptLanguages& languages) {
  std::string filled = replace_all(std::string(prompt), "{source_language}", languages.source);
  filled = replace_all(std::move(filled), "{target_language}", languages.target);
  filled = replace_all(std::move(filled), "{app_language}", languages.app);
  return replace_all(std::move(filled), "{selection}", selection);
}

core::ChatContent build_toolbar_user_content(const ToolbarInput& input, std::string prompt) {
  const auto* shot = std::get_if<ScreenshotInput>(&input);
  if (!shot) return prompt;
  std::vector<core::ContentPart> parts(2);
  parts[0].type = "text";
  parts[0].text = std::move(prompt);
  parts[1].type = "image_url";
  // Without PNG data the URL ends right after the comma.
  parts[1].image_url = core::ImageUrl{
      "data:image/png;base64," +
      base::base64_encode(shot->png ? std::string_view(*shot->png) : std::string_view())};
  return parts;
}

}  // namespace tarsk::app
