#pragma once

// The selection toolbar's settings: the value of the settings key
// `selection_toolbar`. The record, its tools and their model configuration,
// the defaults, the JSON forms and the upgrade applied to every stored record
// when it is loaded. Whether a record is usable (lengths, URL form, unique
// ids, required tools) is decided by selection_toolbar_validation.hpp, not
// here: reading checks only the JSON form.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace tarsk::core {

// The enumerations, each written and read as its lower-case text; the name
// arrays are indexed by the enumeration's value, in declaration order.
enum class ToolbarDisplayMode { Full, Compact };
enum class ToolbarPlacement { Above, Below };
enum class ToolbarPinningMode { Global, Custom };
enum class ToolbarTriggerMode { Selection, Shortcut };
enum class ToolbarAppFilterMode { Off, Allowlist, Blocklist };
enum class BuiltinAiToolKey { Translate, Explain, Polish, Summarize };
enum class BuiltinActionKey { Copy, Search };

inline constexpr std::array<std::string_view, 2> kToolbarDisplayModeNames = {"full", "compact"};
inline constexpr std::array<std::string_view, 2> kToolbarPlacementNames = {"above", "below"};
inline constexpr std::array<std::string_view, 2> kToolbarPinningModeNames = {"global", "custom"};
inline constexpr std::array<std::string_view, 2> kToolbarTriggerModeNames = {"selection",
                                                                             "shortcut"};
inline constexpr std::array<std::string_view, 3> kToolbarAppFilterModeNames = {"off", "allowlist",
                                                                               "blocklist"};
inline constexpr std::array<std::string_view, 4> kBuiltinAiToolKeyNames = {"translate", "explain",
                                                                           "polish", "summarize"};
inline constexpr std::array<std::string_view, 2> kBuiltinActionKeyNames = {"copy", "search"};

std::string_view as_str(ToolbarDisplayMode value);
std::string_view as_str(ToolbarPlacement value);
std::string_view as_str(ToolbarPinningMode value);
std::string_view as_str(ToolbarTriggerMode value);
std::string_view as_str(ToolbarAppFilterMode value);
std::string_view as_str(BuiltinAiToolKey value);
std::string_view as_str(BuiltinActionKey value);

// The model configuration of an AI tool. In JSON: the nine members in this
// order; `prompt` is required, the two direct-send flags default to true and
// the rest to absent (null or missing).
struct SelectionToolbarAiConfig {
  // "{selection}" stands for the selected text, "{app_language}" for the
  // interface language, and for translation "{source_language}" and
  // "{target_language}" for the languages of the run.
  std::string prompt;
  bool text_direct_send = true;
  bool screenshot_direct_send = true;
  // Both present or both absent (the validation insists): the tool's own
  // model, or none so that the toolbar chooses.
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  // The tool's own result-window pin, used in the "custom" pinning mode.
  // Left out of the JSON when absent.
  std::optional<bool> result_pinned_by_default;

  // The configuration the built-in tools get by default: `prompt`, both
  // direct-send flags true, everything else absent.
  static SelectionToolbarAiConfig with_prompt(std::string prompt);

  bool operator==(const SelectionToolbarAiConfig&) const = default;
};

// One application of the allow or block list.
struct SelectionToolbarAppEntry {
  std::string id;    // as the toolbar's application picker produces it
  std::string name;  // display name

  bool operator==(const SelectionToolbarAppEntry&) const = default;
};

// One tool of the toolbar: a tagged union whose JSON form is an object with
// `kind` ("builtin_ai", "builtin_action" or "custom_ai") first, then the
// variant's fields in declaration order; or, positionally, an array of the
// kind text followed by those fields.
struct SelectionToolbarTool {
  enum class Kind { BuiltinAi, BuiltinAction, CustomAi };
  static constexpr std::array<std::string_view, 3> kKindNames = {"builtin_ai", "builtin_action",
                                                                 "custom_ai"};

  // A built-in tool that runs a model with its configured prompt.
  struct BuiltinAi {
    BuiltinAiToolKey builtin_key = BuiltinAiToolKey::Translate;
    bool enabled = true;
    SelectionToolbarAiConfig ai;
    bool operator==(const BuiltinAi&) const = default;
  };
  // A built-in local action: copy to the clipboard, or open the search URL.
  struct BuiltinAction {
    BuiltinActionKey builtin_key = BuiltinActionKey::Copy;
    bool enabled = true;
    bool operator==(const BuiltinAction&) const = default;
  };
  // A user-made AI tool with its own name and icon.
  struct CustomAi {
    std::string id;  // a UUID text
    std::string name;
    std::string icon;  // lower-case letters and digits in hyphen-joined words
    bool enabled = true;
    SelectionToolbarAiConfig ai;
    bool operator==(const CustomAi&) const = default;
  };

  std::variant<BuiltinAi, BuiltinAction, CustomAi> value;

  SelectionToolbarTool(BuiltinAi tool) : value(std::move(tool)) {}
  SelectionToolbarTool(BuiltinAction tool) : value(std::move(tool)) {}
  SelectionToolbarTool(CustomAi tool) : value(std::move(tool)) {}

  Kind kind() const { return static_cast<Kind>(value.index()); }
  bool enabled() const;
  // The model configuration of an AI tool; null for an action.
  const SelectionToolbarAiConfig* ai() const;
  SelectionToolbarAiConfig* ai();

  bool operator==(const SelectionToolbarTool&) const = default;
};

// The identity of a tool: the text of a built-in tool's key ("translate", …,
// "copy", "search"), or a custom tool's `id` as stored. The toolbar commands
// name tools by it.
std::string toolbar_tool_id(const SelectionToolbarTool& tool);

// The search URL of the default settings: "%s" stands for the URL-encoded
// selection.
std::string default_selection_search_url();

// The prompt that the default translate tool had before the current one; a
// stored translate tool still holding it is upgraded on load.
inline constexpr std::string_view kLegacySelectionTranslatePrompt =
    "Translate the following text into the current application language. Return only the "
    "translation:\n\n{selection}";

// The default prompts of the four built-in AI tools.
std::string_view default_selection_toolbar_prompt(BuiltinAiToolKey key);

// The six tools of the default settings, in toolbar order: the AI tools
// translate, explain, polish and summarize with their default prompts, then
// the actions copy and search; all enabled.
std::vector<SelectionToolbarTool> default_selection_toolbar_tools();

struct SelectionToolbarSettings {
  bool enabled = false;
  bool theme_follow = false;
  ToolbarDisplayMode display_mode = ToolbarDisplayMode::Full;
  ToolbarPlacement placement = ToolbarPlacement::Below;
  // Whether a result window stays open when the user clicks elsewhere: for
  // every tool in the "global" pinning mode; in the "custom" mode for action
  // tools and AI tools that leave their own pin unset.
  bool result_pinned_by_default = false;
  ToolbarPinningMode result_pinning_mode = ToolbarPinningMode::Global;
  ToolbarTriggerMode trigger_mode = ToolbarTriggerMode::Selection;
  std::string trigger_shortcut = "CommandOrControl+Shift+E";
  std::string screenshot_shortcut;                       // empty: none
  std::optional<std::string> translate_target_language;  // absent: the interface language
  std::string search_url = default_selection_search_url();
  ToolbarAppFilterMode app_filter_mode = ToolbarAppFilterMode::Off;
  std::vector<SelectionToolbarAppEntry> app_filter;
  std::vector<SelectionToolbarTool> tools = default_selection_toolbar_tools();  // toolbar order

  // The default settings (equal to a default-constructed record).
  static SelectionToolbarSettings defaults();

  // Reads the stored form, then applies the upgrade on load
  // (normalize_selection_toolbar_settings). An object's members are optional
  // (missing ones take the defaults, unknown ones are ignored); an array
  // holds the fourteen fields in declaration order, missing trailing ones
  // taking the defaults. Every other kind fails with
  // "invalid type: …, expected struct SelectionToolbarSettings".
  static base::json::ReadResult<SelectionToolbarSettings> from_json(const base::json::Json& value);

  // The same read without the upgrade: the record exactly as the JSON holds
  // it, for callers that must judge a record as it was sent.
  static base::json::ReadResult<SelectionToolbarSettings> read_json(const base::json::Json& value);

  // The object of the fourteen members in declaration order. Floats are
  // written in the shortest form of their 32-bit value (0.7, not
  // 0.699999988079071), a non-finite one as null.
  base::json::Json to_json() const;

  // The same object as the settings store keeps it: each float as the
  // 64-bit number equal to its 32-bit value (0.7f as 0.699999988079071),
  // which reads back to the same 32-bit value; a non-finite one as null.
  base::json::Json to_stored_json() const;

  // The same objects written through either writer of base/json/writer.hpp:
  // as to_json() gives it, or as to_stored_json() does when `stored`.
  void write_json(base::json::JsonTextWriter& out, bool stored = false) const;
  void write_json(base::json::JsonTreeWriter& out, bool stored = false) const;

  bool operator==(const SelectionToolbarSettings&) const = default;
};

// Same as SelectionToolbarSettings::defaults().
SelectionToolbarSettings default_selection_toolbar_settings();

// The upgrade applied to every loaded record, in this order: inserts the
// explain tool when missing (after the first tool named "translate", else at
// the front), inserts the search action when missing (after the first tool
// named "copy", else at the end), resets a blank `search_url` to the
// default, and replaces the earlier default translate prompt with the
// current one. Nothing else changes. Never fails.
void normalize_selection_toolbar_settings(SelectionToolbarSettings& settings);

}  // namespace tarsk::core
