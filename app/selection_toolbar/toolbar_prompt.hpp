#pragma once

// The prompt of a toolbar AI tool: which text stands for the selection, the
// English names of the languages, the filled template and the first user
// message's content (the screenshot added as an image part).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/selection_toolbar/toolbar_session.hpp"
#include "core/types/chat.hpp"
#include "core/types/settings/app_settings.hpp"

namespace tarsk::app {

inline constexpr std::string_view kSourceTextRequired = "selection_toolbar_source_text_required";
inline constexpr std::string_view kScreenshotSourceOverride =
    "Screenshot input cannot have a source text override";

// The options of a tool run as the prompt reads them.
struct ToolRunLanguages {
  std::optional<std::string> source_language;
  std::optional<std::string> target_language;
};

struct PromptLanguages {
  std::string source;
  std::string target;
  std::string app;
};

// The selection text: "the attached screenshot" for a screenshot (which
// refuses an override), else the override or the captured text as given,
// refused when it is only white space.
std::expected<std::string, std::string> resolve_selection_text(
    const ToolbarInput& input, const std::optional<std::string>& source_text);
PromptLanguages resolve_prompt_languages(const ToolRunLanguages& options,
                                         const core::AppSettings& settings);
// The English name of a language code (case-insensitive; the part before
// the first hyphen tried once), else the code as given.
std::string language_display_name(std::string_view code);
// Replaces the four placeholders one after the other, the selection last.
std::string fill_toolbar_prompt(std::string_view prompt, std::string_view selection,
                                const PromptLanguages& languages);
// The prompt as plain text, or the prompt and the screenshot's PNG as a
// data URL.
core::ChatContent build_toolbar_user_content(const ToolbarInput& input, std::string prompt);

}  // namespace tarsk::app
