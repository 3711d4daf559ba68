/*
 * Checks the session's JSON form, the choice of tools and their flags, the bar's width and the
 * lookups that guard a session's input. The tool test changes one settings object step by step, so
 * later expectations depend on earlier edits. The lookup test likewise moves one ToolbarState from
 * no session to a text input and then to a screenshot.
 */
#include "app/selection_toolbar/toolbar_session.hpp"

#include <gtest/gtest.h>

#include "app/selection_toolbar/toolbar_state.hpp"
#include "base/json/writer.hpp"

namespace tarsk::app {
namespace {

using core::SelectionToolbarTool;

TEST(ToolbarSessionJson, KeyOrderNullsAndTheLeftOutPin) {
  SelectionToolbarSession session;
  session.selection_id = "3f1c2c9e-0000-4000-8000-000000000001";
  // The values follow SessionTool's field order, so reordering its fields changes what these lines
  // mean. The three tools cover a pin of false, which is written, an unset pin, which is left out,
  // and a null name or built-in key.
  session.tools = {{"translate", "ai", "translate", std::nullopt, "languages", true, false},
                   {"c1", "ai", std::nullopt, "Mine", "star", false, std::nullopt},
                   {"copy", "action", "copy", std::nullopt, "copy", true, std::nullopt}};
  session.theme = "dark";
  session.language = "zh-CN";
  session.display_mode = core::ToolbarDisplayMode::Compact;
  session.resolved_placement = core::ToolbarPlacement::Above;
  EXPECT_EQ(toolbar_session_text(session),
            R"({"selection_id":"3f1c2c9e-0000-4000-8000-000000000001","input_kind":"text",)"
            R"("tools":[{"id":"translate","kind":"ai","builtin_key":"translate","name":null,)"
            R"("icon":"languages","direct_send":true,"result_pinned":false},)"
            R"({"id":"c1","kind":"ai","builtin_key":null,"name":"Mine","icon":"star",)"
            R"("direct_send":false},)"
            R"({"id":"copy","kind":"action","builtin_key":"copy","name":null,"icon":"copy",)"
            R"("direct_send":true}],)"
            R"("theme":"dark","language":"zh-CN","display_mode":"compact",)"
            R"("translate_target_language":null,"resolved_placement":"above","pinned":false})");
  // Reuses the same session, so the id, theme, language and placement carry over. An empty tool
  // list must still be written as [].
  session.screenshot = true;
  session.tools.clear();
  session.translate_target_language = "fr";
  session.display_mode = core::ToolbarDisplayMode::Full;
  session.pinned = true;
  EXPECT_EQ(toolbar_session_text(session),
            R"({"selection_id":"3f1c2c9e-0000-4000-8000-000000000001",)"
            R"("input_kind":"screenshot","tools":[],"theme":"dark","language":"zh-CN",)"
            R"("display_mode":"full","translate_target_language":"fr",)"
            R"("resolved_placement":"above","pinned":true})");
}

TEST(BuildSessionTools, EnabledToolsInOrderWithTheirFlags) {
  core::SelectionToolbarSettings settings;  // the six built-in tools, all enabled
  settings.result_pinned_by_default = true;
  settings.result_pinning_mode = core::ToolbarPinningMode::Custom;
  // Relies on the default order translate, explain, polish, summarize, copy, search, which makes
  // index 1 explain and index 2 polish. The assertion stops the test before a null pointer could
  // be used.
  auto* explain = std::get_if<SelectionToolbarTool::BuiltinAi>(&settings.tools[1].value);
  ASSERT_NE(explain, nullptr);
  explain->ai.text_direct_send = false;
  explain->ai.screenshot_direct_send = true;
  explain->ai.result_pinned_by_default = false;  // its own pin, in custom mode
  std::get<SelectionToolbarTool::BuiltinAi>(settings.tools[2].value).enabled = false;
  SelectionToolbarTool::CustomAi custom;
  custom.id = "0b9f6c1e-7a43-4d0a-9c59-6a1f1d2e3f40";
  custom.name = "Mine";
  custom.icon = "star";
  custom.ai = core::SelectionToolbarAiConfig::with_prompt("{selection}");
  // Adding a tool may move the vector's storage, after which `explain` would dangle, so its edits
  // come first. The tool is copied in, which leaves custom.id usable in the expectations below.
  settings.tools.push_back(custom);

  auto ids = [](const std::vector<SessionTool>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.id);
    return out;
  };
  const auto text = build_session_tools(settings, false);
  // Polish is missing because it was disabled, and the custom tool comes last because it was added
  // last.
  EXPECT_EQ(ids(text), (std::vector<std::string>{"translate", "explain", "summarize", "copy",
                                                 "search", custom.id}));
  // Translate has no pin of its own, so it takes the default of true.
  EXPECT_EQ(text[0],
            (SessionTool{"translate", "ai", "translate", std::nullopt, "languages", true, true}));
  // Explain shows its own values: no direct send for text, and a pin of false against the default
  // of true.
  EXPECT_EQ(text[1],
            (SessionTool{"explain", "ai", "explain", std::nullopt, "lightbulb", false, false}));
  EXPECT_EQ(text[2].icon, "list-collapse");
  // An action's pin stays unset even though the default is true.
  EXPECT_EQ(text[3],
            (SessionTool{"copy", "action", "copy", std::nullopt, "copy", true, std::nullopt}));
  EXPECT_EQ(text[5], (SessionTool{custom.id, "ai", std::nullopt, "Mine", "star", true, true}))
      << "an unset pin follows the default even in custom mode";
  const auto shot = build_session_tools(settings, true);
  // Copy and search are dropped for a screenshot, while the AI tools keep their order, so index 1
  // is still explain.
  EXPECT_EQ(ids(shot), (std::vector<std::string>{"translate", "explain", "summarize", custom.id}));
  EXPECT_TRUE(shot[1].direct_send) << "the screenshot flag for a screenshot";
  settings.result_pinning_mode = core::ToolbarPinningMode::Global;
  // Outside custom mode, explain's own false is ignored and the default of true applies.
  EXPECT_EQ(build_session_tools(settings, false)[1].result_pinned, true);
}

TEST(ToolbarBarWidth, CompactGrowsWithTheToolsFullIsFixed) {
  using core::ToolbarDisplayMode;
  EXPECT_EQ(toolbar_bar_width(ToolbarDisplayMode::Compact, 1), 82);
  EXPECT_EQ(toolbar_bar_width(ToolbarDisplayMode::Compact, 3), 142);
  EXPECT_EQ(toolbar_bar_width(ToolbarDisplayMode::Compact, 5), 202);
  // The sixth tool adds 28 instead of 30, from 202 to 230, and further tools add nothing.
  EXPECT_EQ(toolbar_bar_width(ToolbarDisplayMode::Compact, 6), 230);
  EXPECT_EQ(toolbar_bar_width(ToolbarDisplayMode::Compact, 12), 230);
  EXPECT_EQ(toolbar_bar_width(ToolbarDisplayMode::Full, 1), 320);
  EXPECT_EQ(toolbar_bar_width(ToolbarDisplayMode::Full, 9), 320);
}

TEST(ToolbarStateLookups, InputOfTheSessionByIdOnly) {
  ToolbarState state;
  // With no session at all, the lookup returns an error text instead of an input.
  EXPECT_EQ(require_session_input(state, "a").error(),
            "The selection toolbar input is no longer active");
  state.session = SelectionToolbarSession{};
  state.session->selection_id = "a";
  // The input is stored beside the session, not in it; the lookup compares the session's id and
  // then hands out this value.
  state.input = SelectionObservation{"t", "app", "l", "k", {}, AnchorKind::Pointer};
  EXPECT_TRUE(require_session_input(state, "a"));
  EXPECT_FALSE(require_session_input(state, "A")) << "compared byte for byte";
  EXPECT_TRUE(
      replace_session_text_input(state, "a", {"new", "app", "l", "k", {}, AnchorKind::Pointer}));
  // Reads the text back through the lookup to show that the stored input was replaced under the
  // same id.
  EXPECT_EQ(find_session_input(state, "a")->text, "new");
  EXPECT_FALSE(set_session_placement(state, "b", core::ToolbarPlacement::Above));
  // On a match the updated session comes back, so the new placement can be read from the result;
  // the wrong id above gives an empty one.
  EXPECT_EQ(set_session_placement(state, "a", core::ToolbarPlacement::Above)->resolved_placement,
            core::ToolbarPlacement::Above);
  state.input = ScreenshotInput{};
  // The id still matches, but the input is now a screenshot and this lookup yields text selections
  // only. Replacing the text is refused for the same reason, so the screenshot is still there for
  // the snapshot below.
  EXPECT_EQ(find_session_input(state, "a"), nullptr);
  EXPECT_FALSE(replace_session_text_input(state, "a", {}));
  EXPECT_TRUE(snapshot_toolbar_state(state).screenshot_input);
}

}  // namespace
}  // namespace tarsk::app
