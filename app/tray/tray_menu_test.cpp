// The tray menu over a real migrated database and the headless tray: its
// items and languages, the recent conversations, the chosen items and the
// pending action the re-created interface collects.

#include "app/tray/tray_menu.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/testing/command_fixture.hpp"
#include "app/tray/tray_icon.hpp"
#include "core/repo/settings_store.hpp"
#include "platform/event_sink.hpp"
#include "platform/headless_host.hpp"

namespace tarsk::app {
namespace {

using platform::TrayMenuItem;
using platform::TrayMenuItemKind;

// "id" for items, "-" for separators, "[x] id" / "[ ] id" for check items,
// "(off) id" for disabled ones.
std::vector<std::string> shape(const std::vector<TrayMenuItem>& menu) {
  // Ids, check marks and the enabled state are all that survive here; texts and icons are dropped,
  // so tests check those by index on the menu itself.
  std::vector<std::string> out;
  for (const auto& item : menu) {
    if (item.kind == TrayMenuItemKind::Separator) {
      out.push_back("-");
    } else if (item.kind == TrayMenuItemKind::Check) {
      out.push_back((item.checked ? "[x] " : "[ ] ") + item.id);
    } else {
      out.push_back((item.enabled ? "" : "(off) ") + item.id);
    }
  }
  return out;
}

TEST(TrayMenuLabelsTest, TheLanguageSettingChoosesTheLabels) {
  // Region suffixes count only for English and "zh-tw": "FR" is lower-cased to the two-byte "fr"
  // and answers French, while "fr-FR" and "ja-JP" are longer and fall to Simplified Chinese, as do
  // "pt", "e" and the empty setting.
  const struct {
    const char* setting;
    const char* show;
  } cases[] = {
      {"en", "Show"},
      {"EN-GB", "Show"},
      {"EN-us", "Show"},
      {"zh-TW", "顯示主視窗"},
      {"zh-CN", "显示主窗口"},
      {"pt", "显示主窗口"},
      {"fr-FR", "显示主窗口"},
      {"ja-JP", "显示主窗口"},
      {"", "显示主窗口"},
      {"e", "显示主窗口"},
      {"ja", "メインウィンドウを表示"},
      {"ko", "메인 창 표시"},
      {"FR", "Afficher"},
      {"de", "Anzeigen"},
      {"es", "Mostrar"},
      {"ru", "Показать"},
      {"hi", "दिखाएं"},
      {"ar", "عرض"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_menu_labels(c.setting).show, c.show) << c.setting;
  EXPECT_EQ(tray_menu_labels("en").quit, "Quit");
  EXPECT_EQ(tray_menu_labels("de").quit, "Tarsk beenden");
  EXPECT_EQ(tray_menu_labels("zh-CN").selection_toolbar, "划词工具栏");
}

TEST(TrayMenuLabelsTest, TitlesAreTrimmedAndCutToFortyCharacters) {
  const TrayMenuLabels& en = tray_menu_labels("en");
  const std::string forty(40, 'a');
  // Each "é" takes two bytes in UTF-8, so this title is 80 bytes but 40 characters and must stay
  // whole. With one more it is cut to 39 characters, the first 78 bytes, before the ellipsis;
  // counting bytes would cut far too early or split a character.
  std::string forty_wide;
  for (int i = 0; i < 40; ++i) forty_wide += "é";
  const struct {
    std::string title;
    std::string label;
  } cases[] = {
      {" \t \n", "New conversation"},
      {"  Plans  ", "Plans"},
      {forty, forty},
      {forty + "b", std::string(39, 'a') + "…"},
      {forty_wide, forty_wide},
      {forty_wide + "é", forty_wide.substr(0, 39 * 2) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_conversation_label(c.title, en), c.label) << c.title;
  // An empty title takes the untitled label of the language passed in, not a fixed English one.
  EXPECT_EQ(tray_conversation_label("", tray_menu_labels("zh-CN")), "新对话");
}

TEST(TrayMenuBuildTest, ItemsInOrderWithTheRecentOnesOnlyWhenThereAreAny) {
  // With no recent conversations their separator goes too, so a single "-" stands between "show"
  // and the check item.
  EXPECT_EQ(shape(build_tray_menu("en", {}, false)),
            (std::vector<std::string>{"show", "-", "[ ] toggle_selection_toolbar", "open_github",
                                      "check_update", "-", "quit"}));
  // The list is given in display order and keeps it: "c2" lands at index 3 and "c1" at 4, behind
  // "show", the separator and the header. The empty title of "c1" shows that the menu goes through
  // the untitled label.
  const auto menu = build_tray_menu("en", {{"c2", "Two"}, {"c1", ""}}, true);
  EXPECT_EQ(shape(menu),
            (std::vector<std::string>{"show", "-", "(off) recent_header", "conversation:c2",
                                      "conversation:c1", "-", "[x] toggle_selection_toolbar",
                                      "open_github", "check_update", "-", "quit"}));
  EXPECT_EQ(menu[2].text, "Recent");
  EXPECT_EQ(menu[4].text, "New conversation");
  EXPECT_EQ(menu[7].text, "GitHub");
  // The small icon of "show": the program's 32 x 32 picture.
  ASSERT_TRUE(menu[0].icon);
  EXPECT_EQ(std::pair(menu[0].icon->width, menu[0].icon->height), std::pair(32u, 32u));
  // Without the recent block the later items move up, which puts "check_update" at index 4.
  EXPECT_EQ(build_tray_menu("de", {}, false)[4].text, "Nach Updates suchen");
}

// Runs the tray commands and the menu handler against in-memory hosts and the database of the base
// fixture. Each test decides for itself whether an icon or a main window exists, since both change
// what the code under test does.
class TrayMenuTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // A fatal failure inside the base set-up would only leave that function; the macro ends this
    // one as well, so nothing below works on a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    add_commands(tray_menu_commands());
    // The handle keeps plain pointers to the members below, and they must be set before a test
    // runs a command or chooses an item.
    app_.tray = &tray_;
    app_.windows = &windows_;
    app_.events = &events_;
  }
  // Kept out of SetUp so that a test can also refresh while no icon exists.
  void create_icon() {
    platform::TrayIconConfig config;
    config.id = std::string(kTrayIconId);
    ASSERT_TRUE(tray_.create_icon(config));
  }
  // Needs `create_icon` first: the icon looked up is dereferenced unchecked.
  std::vector<std::string> menu_shape() { return shape(tray_.icon(kTrayIconId)->menu); }
  // The creation time is the same for every row, so only `updated` can decide the order. The title
  // is derived from the id: "c6" is listed as "Title c6".
  void conversation(const std::string& id, int updated, bool archived = false) {
    db_.exec(
        "INSERT INTO conversations (id, title, model_id, provider_id, created_at, "
        "updated_at, is_archived) VALUES ('" +
        id + "', 'Title " + id + "', 'm', 'p', 1, " + std::to_string(updated) + ", " +
        (archived ? "1" : "0") + ")");
  }

  platform::HeadlessTrayHost tray_;
  // Starts without any window, which is the state after a release to the tray; a test that needs
  // the main window builds it.
  platform::HeadlessWindowHost windows_{{}};
  platform::RecordingEventSink events_;
};

TEST_F(TrayMenuTest, RefreshListsTheFiveNewestUnarchivedConversations) {
  // Without an icon the refresh still answers null.
  EXPECT_EQ(ok("refresh_tray_menu"), Json(nullptr));
  create_icon();
  // Update times run from 101 for "c1" to 106 for "c6", so with room for five the oldest, "c1",
  // must drop out.
  for (int i = 1; i <= 6; ++i) conversation("c" + std::to_string(i), 100 + i);
  // Its time is the newest of all, so it would head the list if archived rows were not left out.
  conversation("old-archived", 999, true);
  EXPECT_EQ(ok("refresh_tray_menu"), Json(nullptr));
  EXPECT_EQ(menu_shape(),
            (std::vector<std::string>{"show", "-", "(off) recent_header", "conversation:c6",
                                      "conversation:c5", "conversation:c4", "conversation:c3",
                                      "conversation:c2", "-", "[ ] toggle_selection_toolbar",
                                      "open_github", "check_update", "-", "quit"}));
  // The labels follow the language setting, the check mark the toolbar's.
  auto settings = core::load_settings(state_->db);
  ASSERT_TRUE(settings);
  settings->language = "en";
  settings->selection_toolbar.enabled = true;
  ASSERT_TRUE(core::store_settings(state_->db, *settings));
  ok("refresh_tray_menu");
  EXPECT_EQ(tray_.icon(kTrayIconId)->menu[3].text, "Title c6");
  // Five conversations fill indexes 3 to 7 and a separator takes 8, so the check item is at 9.
  EXPECT_EQ(menu_shape()[9], "[x] toggle_selection_toolbar");
  EXPECT_EQ(tray_.icon(kTrayIconId)->menu[0].text, "Show");
}

TEST_F(TrayMenuTest, ChosenItemsActAndKeepWhatTheMissingWindowCannotTake) {
  // No main window: the action waits for the re-created interface, and its
  // event goes out anyway.
  handle_tray_menu_event(app_, "check_update");
  // Chosen before the first action is collected, so it has to overwrite the slot rather than queue
  // behind it.
  handle_tray_menu_event(app_, "conversation:c7");
  EXPECT_EQ(events_.named(kTrayCheckUpdateEvent).size(), 1u);
  ASSERT_EQ(events_.named(kTrayOpenConversationEvent).size(), 1u);
  // Payloads are JSON text, which is why the id carries its own quotes.
  EXPECT_EQ(events_.named(kTrayOpenConversationEvent)[0].payload, R"("c7")");
  // The later action replaced the earlier one; taking empties the slot.
  EXPECT_EQ(ok("take_pending_tray_action"),
            Json::parse(R"({"type":"open_conversation","conversation_id":"c7"})"));
  EXPECT_EQ(ok("take_pending_tray_action"), Json(nullptr));

  // With a main window nothing is kept.
  ASSERT_TRUE(windows_.build_window(platform::HeadlessWindowHost::main_window_config()));
  handle_tray_menu_event(app_, "check_update");
  EXPECT_EQ(ok("take_pending_tray_action"), Json(nullptr));
  // The sink has not been cleared since the first choice, so this counts both: the event goes out
  // with and without a window.
  EXPECT_EQ(events_.named(kTrayCheckUpdateEvent).size(), 2u);

  // Ids that name nothing do nothing.
  events_.clear();
  // The first has the right prefix but an empty id, the second is the disabled header, and "Show"
  // differs from the real id only by its capital.
  for (const char* id : {"conversation:", "recent_header", "Show", "something"}) {
    handle_tray_menu_event(app_, id);
  }
  EXPECT_EQ(events_.size(), 0u);
  // Checked before "quit" is chosen, so the next expectation proves that this very choice sets the
  // flag.
  EXPECT_FALSE(state_->quit_requested.load());
  handle_tray_menu_event(app_, "quit");
  EXPECT_TRUE(state_->quit_requested.load());

  set_pending_tray_action(app_, {PendingTrayAction::Kind::CheckUpdate, {}});
  EXPECT_EQ(ok("take_pending_tray_action"), Json::parse(R"({"type":"check_update"})"));
}

TEST_F(TrayMenuTest, TheToolbarItemSwitchesTheStoredSettingAndTheCheckMark) {
  create_icon();
  // Read rather than assumed, so the test holds whichever way the setting starts.
  const bool before = core::load_settings(state_->db)->selection_toolbar.enabled;
  // Without workers the switch runs right here.
  handle_tray_menu_event(app_, "toggle_selection_toolbar");
  EXPECT_EQ(core::load_settings(state_->db)->selection_toolbar.enabled, !before);
  ASSERT_EQ(events_.named(kTraySelectionToolbarChangedEvent).size(), 1u);
  EXPECT_EQ(events_.named(kTraySelectionToolbarChangedEvent)[0].payload, before ? "false" : "true");
  // No conversations are stored, so the check item sits at index 2. Its mark has changed without
  // an explicit refresh: the switch rebuilds the menu itself.
  EXPECT_EQ(menu_shape()[2], std::string(before ? "[ ]" : "[x]") + " toggle_selection_toolbar");
  // A second choice must bring back the starting state, which shows that the item inverts the
  // stored value and does not just set it.
  handle_tray_menu_event(app_, "toggle_selection_toolbar");
  EXPECT_EQ(core::load_settings(state_->db)->selection_toolbar.enabled, before);
  EXPECT_EQ(menu_shape()[2], std::string(before ? "[x]" : "[ ]") + " toggle_selection_toolbar");
}

}  // namespace
}  // namespace tarsk::app
