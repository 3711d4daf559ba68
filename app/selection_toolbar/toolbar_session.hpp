#pragma once

// A toolbar session: one captured input (a text selection or a screenshot
// region) with what the toolbar page draws for it, the JSON form that
// "selection-toolbar://session" carries, and the values the window is
// placed by (surfaces, placements).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/selection_toolbar/selection_debounce.hpp"
#include "core/types/settings/selection_toolbar.hpp"

namespace tarsk::app {

// The toolbar's window; every toolbar event is addressed to it alone.
inline constexpr std::string_view kToolbarWindowLabel = "selection-toolbar";

// What the toolbar window shows: the bar, the bar with its overflow menu,
// or the result panel.
enum class ToolbarSurface { Toolbar, Overflow, Result };
// "Toolbar", "Overflow", "Result" (the diagnostics' names).
std::string_view debug_name(ToolbarSurface surface);
// "Above", "Below".
std::string_view debug_name(core::ToolbarPlacement placement);

// A captured screen region: its PNG bytes (shared, never copied), the
// point the toolbar is anchored at and its size in pixels.
struct ScreenshotInput {
  std::shared_ptr<const std::string> png;
  double anchor_x = 0;
  double anchor_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The input of a session: a text selection or a screenshot.
using ToolbarInput = std::variant<SelectionObservation, ScreenshotInput>;

// One tool offered by a session.
struct SessionTool {
  std::string id;
  std::string kind;  // "ai" or "action"
  std::optional<std::string> builtin_key;
  std::optional<std::string> name;
  std::string icon;
  bool direct_send = false;
  std::optional<bool> result_pinned;
  bool operator==(const SessionTool&) const = default;
};

struct SelectionToolbarSession {
  std::string selection_id;  // a version-4 UUID
  bool screenshot = false;   // "input_kind": "screenshot" or "text"
  std::vector<SessionTool> tools;
  std::string theme;  // "dark" or "light"
  std::string language;
  core::ToolbarDisplayMode display_mode = core::ToolbarDisplayMode::Compact;
  std::optional<std::string> translate_target_language;
  core::ToolbarPlacement resolved_placement = core::ToolbarPlacement::Below;
  bool pinned = false;
  bool operator==(const SelectionToolbarSession&) const = default;
};

inline constexpr std::string_view kToolbarSessionEvent = "selection-toolbar://session";

// {"selection_id", "input_kind", "tools": [{"id", "kind", "builtin_key",
// "name", "icon", "direct_send", "result_pinned" (left out when unset)}],
// "theme", "language", "display_mode", "translate_target_language",
// "resolved_placement", "pinned"}; absent texts are null.
template <typename Writer>
void write_toolbar_session(const SelectionToolbarSession& session, Writer& out);

// A text, or null when absent.
template <typename Writer>
void write_optional_string(Writer& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

// The session's JSON text.
std::string toolbar_session_text(const SelectionToolbarSession& session);

// The session's tools for the settings and the kind of input: the enabled
// tools in the settings' order, without the built-in actions for a
// screenshot.
std::vector<SessionTool> build_session_tools(const core::SelectionToolbarSettings& settings,
                                             bool screenshot);

// The bar's logical width for `tools` tools: compact, 52 + 30 × min(n, 5)
// and 28 more beyond five; full, 320.
double toolbar_bar_width(core::ToolbarDisplayMode mode, std::size_t tools);

}  // namespace tarsk::app
