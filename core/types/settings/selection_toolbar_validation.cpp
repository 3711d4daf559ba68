/*
 * Decides whether selection toolbar settings are acceptable, and offers the search URL and AI
 * configuration checks separately as well. The settings check takes the plain fields first, then
 * the app filter, then the tools in list order, handing each AI configuration to its own check,
 * and finally asks whether the builtin tools are complete. The first broken rule ends the work
 * with a validation error; an empty result means success. Nothing is modified: blankness is judged
 * on trimmed text, but the settings keep their white space.
 */
#include "core/types/settings/selection_toolbar_validation.hpp"

#include <cstddef>
#include <set>
#include <variant>

#include "base/unicode.hpp"

namespace tarsk::core {

namespace {

using base::unicode::trim_white_space;

// Returns the unexpected wrapper itself, so a check can hand it straight back as its failed
// result.
std::unexpected<CoreError> failure(std::string message) {
  return std::unexpected(CoreError::validation(std::move(message)));
}

// Compares ASCII ranges, so the locale has no influence and bytes outside ASCII give false.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Empty text gives true, so the caller must fix the length first; `is_uuid_text` does so with its
// test for 32.
bool all_hex(std::string_view text) {
  for (const char c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

// 8-4-4-4-12 hexadecimal digits joined by hyphens.
bool is_hyphenated_uuid(std::string_view text) {
  // Groups of 8, 4, 4, 4 and 12 digits make 32, and four hyphens bring the total to 36. The
  // hyphens then fall at indexes 8, 13, 18 and 23.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

// The text forms a UUID is accepted in: 32 digits, hyphenated, hyphenated in
// braces, or hyphenated behind the URN prefix. Digits in either case.
bool is_uuid_text(std::string_view text) {
  // The prefix has 9 characters and must be in lower case. The accepted lengths are thus 32, 36,
  // 38 and 45, all different, so the size alone picks the one form to test.
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  if (text.size() == 32) return all_hex(text);
  if (text.size() == 36) return is_hyphenated_uuid(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return is_hyphenated_uuid(text.substr(1, 36));
  if (text.size() == kUrnPrefix.size() + 36 && text.starts_with(kUrnPrefix))
    return is_hyphenated_uuid(text.substr(kUrnPrefix.size()));
  return false;
}

// 1 to 64 bytes of lower-case letters and digits in words joined by single
// hyphens ("book-open", "a1").
bool is_icon_name(std::string_view icon) {
  if (icon.empty() || icon.size() > 64) return false;
  // True while the last character was a letter or digit. A hyphen needs it to be true, which rules
  // out "-a" and "a--b"; returning it at the end rules out "a-".
  bool word_started = false;
  for (const char c : icon) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word_started = true;
    } else if (c == '-' && word_started) {
      word_started = false;
    } else {
      return false;
    }
  }
  return word_started;
}

bool within(float value, float low, float high) {
  return value >= low && value <= high;
}  // NaN: false

}  // namespace

// Length is counted in bytes after trimming, so surrounding white space is accepted and does not
// count towards the 512.
bool is_valid_search_url_template(std::string_view url) {
  const std::string_view trimmed = trim_white_space(url);
  if (trimmed.size() < 7 || trimmed.size() > 512) return false;
  if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://")) return false;
  return trimmed.find("%s") != std::string_view::npos;
}

SelectionToolbarCheck validate_selection_toolbar_ai_config(const SelectionToolbarAiConfig& ai) {
  if (trim_white_space(ai.prompt).empty() || ai.prompt.find("{selection}") == std::string::npos)
    return failure("Selection toolbar prompts must contain {selection}");
  if (ai.provider_id.has_value() != ai.model_id.has_value())
    return failure("Selection toolbar provider_id and model_id must be configured together");
  // Reading `*ai.model_id` is valid only because the check above has made sure that both ids are
  // set or both are unset.
  if (ai.provider_id &&
      (trim_white_space(*ai.provider_id).empty() || trim_white_space(*ai.model_id).empty()))
    return failure("Selection toolbar provider_id and model_id must not be empty");
  // Unset means no check, and both ends of the range are allowed. NaN and infinity fail here.
  if (ai.temperature && !within(*ai.temperature, 0.0f, 2.0f))
    return failure("Selection toolbar temperature must be between 0 and 2");
  if (ai.top_p && !within(*ai.top_p, 0.0f, 1.0f))
    return failure("Selection toolbar top_p must be between 0 and 1");
  if (ai.max_tokens && *ai.max_tokens < 1)
    return failure("Selection toolbar max_tokens must be positive");
  return {};
}

SelectionToolbarCheck validate_selection_toolbar_settings(
    const SelectionToolbarSettings& settings) {
  // The trigger shortcut is required, whereas the screenshot shortcut may be empty. Both limits
  // count the untrimmed bytes.
  if (trim_white_space(settings.trigger_shortcut).empty() || settings.trigger_shortcut.size() > 128)
    return failure("Selection toolbar trigger shortcut is invalid");
  if (settings.screenshot_shortcut.size() > 128)
    return failure("Selection toolbar screenshot shortcut is invalid");
  if (const auto& language = settings.translate_target_language;
      language && (trim_white_space(*language).empty() || language->size() > 48))
    return failure("Selection toolbar translate target language is invalid");
  if (!is_valid_search_url_template(settings.search_url))
    return failure("Selection toolbar search URL must be an http(s) URL containing %s");

  // Holds views into the entries of `settings`, which outlive the set. Ids are compared after
  // trimming, so "a" and " a " count as duplicates.
  std::set<std::string_view> app_ids;
  for (const auto& entry : settings.app_filter) {
    const std::string_view id = trim_white_space(entry.id);
    if (id.empty() || id.size() > 256) return failure("Selection toolbar app filter id is invalid");
    const std::string_view name = trim_white_space(entry.name);
    if (name.empty() || name.size() > 128)
      return failure("Selection toolbar app filter name is invalid");
    if (!app_ids.insert(id).second)
      return failure("Duplicate selection toolbar app filter id: " + std::string(id));
  }

  std::set<std::string> tool_ids;
  std::set<BuiltinAiToolKey> ai_keys;
  std::set<BuiltinActionKey> action_keys;
  for (const auto& tool : settings.tools) {
    std::string identity = toolbar_tool_id(tool);
    // Looks up before inserting because the insert moves `identity` away, and the error message
    // still needs it.
    if (tool_ids.contains(identity))
      return failure("Duplicate selection toolbar tool id: " + identity);
    tool_ids.insert(std::move(identity));

    if (const auto* builtin = std::get_if<SelectionToolbarTool::BuiltinAi>(&tool.value)) {
      ai_keys.insert(builtin->builtin_key);
      if (auto checked = validate_selection_toolbar_ai_config(builtin->ai); !checked)
        return checked;
    } else if (const auto* action = std::get_if<SelectionToolbarTool::BuiltinAction>(&tool.value)) {
      action_keys.insert(action->builtin_key);
    } else if (const auto* custom = std::get_if<SelectionToolbarTool::CustomAi>(&tool.value)) {
      if (!is_uuid_text(custom->id) || trim_white_space(custom->name).empty())
        return failure("Custom selection toolbar tools require a UUID id and name");
      if (!is_icon_name(custom->icon))
        return failure("Unsupported selection toolbar icon: " + custom->icon);
      if (auto checked = validate_selection_toolbar_ai_config(custom->ai); !checked) return checked;
    }
  }

  // Repeated tools were refused above, so a full set of distinct keys means each builtin tool is
  // there exactly once. Loading adds only explain and search, so stored settings without polish
  // load but fail here. A name added to either key table becomes required too.
  if (ai_keys.size() != kBuiltinAiToolKeyNames.size() ||
      action_keys.size() != kBuiltinActionKeyNames.size())
    return failure(
        "Selection toolbar settings must contain translate, explain, polish, summarize, copy and "
        "search exactly once");
  return {};
}

}  // namespace tarsk::core
