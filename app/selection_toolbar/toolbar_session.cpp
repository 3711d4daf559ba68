/*
 * Turns the toolbar settings into the tools a session offers, writes a session as JSON and works
 * out the bar's width. The functions keep no state between calls: the tool list is built from the
 * settings and the kind of input, and the writer later prints whatever the session holds. One
 * writer template serves both the text and the tree form, so the two share their key order.
 */
#include "app/selection_toolbar/toolbar_session.hpp"

#include <algorithm>

namespace tarsk::app {

namespace {

std::string_view builtin_ai_icon(core::BuiltinAiToolKey key) {
  switch (key) {
    case core::BuiltinAiToolKey::Translate:
      return "languages";
    case core::BuiltinAiToolKey::Explain:
      return "lightbulb";
    case core::BuiltinAiToolKey::Polish:
      return "spell-check";
    case core::BuiltinAiToolKey::Summarize:
      return "list-collapse";
  }
  // Reached only by a value outside the four keys, since each case returns.
  return "languages";
}

// What an AI tool offers for the input: its direct-send flag and its pin.
void ai_flags(SessionTool& tool, const core::SelectionToolbarAiConfig& ai,
              const core::SelectionToolbarSettings& settings, bool screenshot) {
  tool.direct_send = screenshot ? ai.screenshot_direct_send : ai.text_direct_send;
  // A tool's own pin counts only in Custom mode and only when it is set. With a global default of
  // true and a tool's own false, Custom gives false and any other mode gives true. Either way the
  // pin ends up set, so an AI tool's JSON has the key.
  if (settings.result_pinning_mode == core::ToolbarPinningMode::Custom &&
      ai.result_pinned_by_default) {
    tool.result_pinned = *ai.result_pinned_by_default;
  } else {
    tool.result_pinned = settings.result_pinned_by_default;
  }
}

}  // namespace

std::string_view debug_name(ToolbarSurface surface) {
  switch (surface) {
    case ToolbarSurface::Toolbar:
      return "Toolbar";
    case ToolbarSurface::Overflow:
      return "Overflow";
    case ToolbarSurface::Result:
      return "Result";
  }
  return "Toolbar";
}

std::string_view debug_name(core::ToolbarPlacement placement) {
  return placement == core::ToolbarPlacement::Above ? "Above" : "Below";
}

template <typename Writer>
void write_toolbar_session(const SelectionToolbarSession& session, Writer& out) {
  out.begin_object();
  out.key("selection_id");
  out.string(session.selection_id);
  out.key("input_kind");
  out.string(session.screenshot ? "screenshot" : "text");
  out.key("tools");
  out.begin_array();
  for (const auto& tool : session.tools) {
    out.begin_object();
    out.key("id");
    out.string(tool.id);
    out.key("kind");
    out.string(tool.kind);
    out.key("builtin_key");
    write_optional_string(out, tool.builtin_key);
    out.key("name");
    write_optional_string(out, tool.name);
    out.key("icon");
    out.string(tool.icon);
    out.key("direct_send");
    out.boolean(tool.direct_send);
    // Built-in actions never pass through ai_flags, so their pin stays unset and the key is left
    // out, which is distinct from false.
    if (tool.result_pinned) {
      out.key("result_pinned");
      out.boolean(*tool.result_pinned);
    }
    out.end_object();
  }
  out.end_array();
  out.key("theme");
  out.string(session.theme);
  out.key("language");
  out.string(session.language);
  out.key("display_mode");
  out.string(core::as_str(session.display_mode));
  out.key("translate_target_language");
  write_optional_string(out, session.translate_target_language);
  out.key("resolved_placement");
  out.string(core::as_str(session.resolved_placement));
  out.key("pinned");
  out.boolean(session.pinned);
  out.end_object();
}

// The template's body is in this source file, so other files can link only against the writers
// instantiated here. A further writer type needs its own line.
template void write_toolbar_session(const SelectionToolbarSession&, base::json::JsonTextWriter&);
template void write_toolbar_session(const SelectionToolbarSession&, base::json::JsonTreeWriter&);

std::string toolbar_session_text(const SelectionToolbarSession& session) {
  base::json::JsonTextWriter out;
  write_toolbar_session(session, out);
  return out.take();
}

std::vector<SessionTool> build_session_tools(const core::SelectionToolbarSettings& settings,
                                             bool screenshot) {
  using Tool = core::SelectionToolbarTool;
  std::vector<SessionTool> out;
  for (const auto& tool : settings.tools) {
    if (!tool.enabled()) continue;
    SessionTool entry;
    if (const auto* ai = std::get_if<Tool::BuiltinAi>(&tool.value)) {
      entry.id = std::string(core::as_str(ai->builtin_key));
      entry.kind = "ai";
      // Built-in tools have a key and no name, while a custom tool has a name and no key; the
      // unset one is written as null.
      entry.builtin_key = entry.id;
      entry.icon = std::string(builtin_ai_icon(ai->builtin_key));
      ai_flags(entry, ai->ai, settings, screenshot);
    } else if (const auto* action = std::get_if<Tool::BuiltinAction>(&tool.value)) {
      // Leaves before the push at the end of the loop, so no half-filled entry gets into the list.
      if (screenshot) continue;
      entry.id = std::string(core::as_str(action->builtin_key));
      entry.kind = "action";
      entry.builtin_key = entry.id;
      entry.icon = entry.id;  // "copy", "search"
      entry.direct_send = true;
    } else {
      // The last alternative is assumed: std::get throws if the variant holds a type that the
      // branches above do not handle.
      const auto& custom = std::get<Tool::CustomAi>(tool.value);
      entry.id = custom.id;
      entry.kind = "ai";
      entry.name = custom.name;
      entry.icon = custom.icon;
      ai_flags(entry, custom.ai, settings, screenshot);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

double toolbar_bar_width(core::ToolbarDisplayMode mode, std::size_t tools) {
  if (mode == core::ToolbarDisplayMode::Full) return 320;
  // The literal 5 is an int, so std::min needs its type spelled out. Three tools give 52 + 90 =
  // 142; six give 52 + 150 + 28 = 230, and so does any larger number.
  double width = 52 + 30 * static_cast<double>(std::min<std::size_t>(tools, 5));
  if (tools > 5) width += 28;
  return width;
}

}  // namespace tarsk::app
