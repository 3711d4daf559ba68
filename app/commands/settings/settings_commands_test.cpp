// The settings commands in process, where the follow-up steps of a save can
// be replaced by recording fakes: the order of the steps, the locks, the
// agent retirement after a proxy change, the tray warnings and flags, and
// the failures that end a command before or after it wrote.
#include "app/commands/settings/settings_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/settings/multi_model_layout_commands.hpp"
#include "app/commands/settings/settings_follow_ups.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "core/crypto.hpp"
#include "core/types/settings/app_settings.hpp"
#include "platform/event_sink.hpp"
#include "platform/headless_host.hpp"

namespace tarsk::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the fakes saw, in order.
struct Journal {
  // Guards the steps, so a fake may report from whichever thread runs the command.
  std::mutex mutex;
  std::vector<std::string> steps;
  void add(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
  // Hands out the steps and leaves the list empty, so each expectation covers only what happened
  // since the previous one.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(steps, {});
  }
};

class FakeAgents final : public ExternalAgentControl {
 public:
  explicit FakeAgents(Journal& journal) : journal_(journal) {}
  std::unique_lock<std::mutex> lock_config() override {
    // Noted before the mutex is taken, so the journal shows the order in which the locks were
    // asked for.
    journal_.add("agent_lock");
    return std::unique_lock(mutex_);
  }
  std::expected<std::vector<std::string>, std::string> list_configured_agent_ids() override {
    journal_.add("list_agents");
    // Runs in the middle of a save, which lets a test look at the database at exactly that moment.
    if (on_list) on_list();
    return ids;
  }
  void retire_idle_agents(const std::vector<std::string>& agent_ids) override {
    // The ids become part of the step: two agents give "retire claude codex", and an empty list
    // gives plain "retire".
    std::string step = "retire";
    for (const auto& id : agent_ids) step += " " + id;
    journal_.add(step);
    if (on_retire) on_retire();
  }

  // Success with no agents unless a test sets ids or an error.
  std::expected<std::vector<std::string>, std::string> ids = std::vector<std::string>{};
  std::function<void()> on_list;
  std::function<void()> on_retire;

 private:
  Journal& journal_;
  std::mutex mutex_;
};

class FakeTray final : public TrayControl {
 public:
  explicit FakeTray(Journal& journal) : journal_(journal) {}
  std::unique_lock<std::mutex> lock_state() override {
    journal_.add("tray_lock");
    return std::unique_lock(mutex_);
  }
  std::expected<void, std::string> apply_tray_icon(const core::AppSettings& settings) override {
    journal_.add("apply_tray");
    // Kept so that a test can tell whether the tray was given the submitted icon or the stored
    // one.
    applied_icon_file_id = settings.tray_icon_file_id;
    return apply_result;
  }
  bool query_system_tray() override {
    journal_.add("query_tray");
    return present;
  }
  void sync_tray_menu_in_background() override { journal_.add("sync_menu"); }

  // A default-constructed value means success.
  std::expected<void, std::string> apply_result;
  // Independent of apply_result, because a failed update can leave an earlier tray standing.
  bool present = true;
  std::optional<std::string> applied_icon_file_id;

 private:
  Journal& journal_;
  std::mutex mutex_;
};

class FakeToolbar final : public SelectionToolbarControl {
 public:
  explicit FakeToolbar(Journal& journal) : journal_(journal) {}
  void apply_selection_toolbar_settings(const core::AppSettings& settings) override {
    // Tells the two states apart by text. The saves below that reach this step leave the toolbar
    // at its default, which is why they expect "toolbar off".
    journal_.add(settings.selection_toolbar.enabled ? "toolbar on" : "toolbar off");
  }

 private:
  Journal& journal_;
};

// Fills the remaining member of the follow-ups. No expected list holds "restore_window", so a save
// that restored the window would fail the step checks.
class FakeWindow final : public MainWindowControl {
 public:
  explicit FakeWindow(Journal& journal) : journal_(journal) {}
  void restore_main_window() override { journal_.add("restore_window"); }

 private:
  Journal& journal_;
};

class SettingsCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_app(".tarsk"));
    // The app handle gets plain pointers to members of this fixture, which live as long as the
    // test.
    app_.events = &events_;
    app_.tray = &tray_host_;
    add_commands(settings_commands());
  }

  // Replaces every follow-up with the recording fakes.
  void use_fakes() {
    // Registered where a save looks up its follow-ups, so it must come before the first save of a
    // test; otherwise the fallback is used. The fixture keeps its own pointers to the fakes to set
    // them up and inspect them.
    states_.manage(std::make_shared<SettingsFollowUps>(SettingsFollowUps{
        .agents = agents_, .tray = tray_, .toolbar = toolbar_, .window = window_}));
  }

  // The settings argument of a save.
  platform::InvokeAnswer save(const Json& settings) {
    return call("save_settings", Json{{"settings", settings}});
  }
  std::string row(const std::string& key) {
    auto rows = db_.column("SELECT value FROM settings WHERE key = '" + key + "'");
    return rows.empty() ? "<none>" : rows[0];
  }

  platform::RecordingEventSink events_;
  platform::HeadlessTrayHost tray_host_;
  // Declared before the fakes, since members are built in order and each fake keeps a reference to
  // it.
  Journal journal_;
  std::shared_ptr<FakeAgents> agents_ = std::make_shared<FakeAgents>(journal_);
  std::shared_ptr<FakeTray> tray_ = std::make_shared<FakeTray>(journal_);
  std::shared_ptr<FakeToolbar> toolbar_ = std::make_shared<FakeToolbar>(journal_);
  std::shared_ptr<FakeWindow> window_ = std::make_shared<FakeWindow>(journal_);
};

constexpr auto kJson = platform::InvokeAnswer::Kind::Json;
constexpr auto kError = platform::InvokeAnswer::Kind::Error;

// Each difference is levelled before the next is made, so every positive check depends on one
// field alone: the address, then the port, then the type.
TEST_F(SettingsCommandsTest, ProxyComparisonTellsUnsetFromEmpty) {
  core::AppSettings a;
  core::AppSettings b;
  EXPECT_FALSE(proxy_settings_changed(a, b));
  b.proxy_address = "";
  EXPECT_TRUE(proxy_settings_changed(a, b));
  a.proxy_address = "";
  b.proxy_port = 0;
  EXPECT_TRUE(proxy_settings_changed(a, b));
  a.proxy_port = 0;
  a.proxy_type = "http";
  EXPECT_TRUE(proxy_settings_changed(a, b));
  b.proxy_type = "http";
  b.language = "fr";  // not a proxy setting
  EXPECT_FALSE(proxy_settings_changed(a, b));
}

TEST_F(SettingsCommandsTest, StepsRunInOrderAndAgentsAreRetiredOnlyAfterAProxyChange) {
  use_fakes();
  tray_->present = true;

  // Same proxy as stored (the defaults): no agent lock, no listing.
  auto same = save(Json{{"language", "de"}, {"tray_enabled", true}});
  ASSERT_EQ(same.kind, kJson) << same.body;
  EXPECT_EQ(same.body, R"({"saved":true,"warnings":[]})");
  // The language and the tray setting changed, but neither is a proxy setting. The menu is synced
  // because the tray reports itself present.
  EXPECT_THAT(journal_.take(),
              ElementsAre("tray_lock", "apply_tray", "query_tray", "toolbar off", "sync_menu"));

  // Only the port changes (unset to a number): the listed agents are retired
  // after the record is stored, never before.
  agents_->ids = std::vector<std::string>{"claude", "codex"};
  // The first save stored the unset port as null, so null here means that the new port is not
  // written yet.
  agents_->on_list = [&] { EXPECT_EQ(row("proxy_port"), "null"); };
  agents_->on_retire = [&] { EXPECT_EQ(row("proxy_port"), "7890"); };
  auto changed = save(Json{{"proxy_port", 7890}, {"tray_enabled", true}});
  ASSERT_EQ(changed.kind, kJson) << changed.body;
  EXPECT_THAT(journal_.take(),
              ElementsAre("tray_lock", "agent_lock", "list_agents", "retire claude codex",
                          "apply_tray", "query_tray", "toolbar off", "sync_menu"));

  // An empty agent list still goes through the retirement (its revision).
  agents_->ids = std::vector<std::string>{};
  // The hooks expect the values of the previous save and would fail now that the port is 7890.
  agents_->on_list = nullptr;
  agents_->on_retire = nullptr;
  // The port changes again, from 7890 to 7891. With the tray off it is neither queried nor given a
  // menu.
  ASSERT_EQ(save(Json{{"proxy_port", 7891}, {"tray_enabled", false}}).kind, kJson);
  EXPECT_THAT(journal_.take(), ElementsAre("tray_lock", "agent_lock", "list_agents", "retire",
                                           "apply_tray", "toolbar off"));

  // An unreadable agent configuration fails the save before anything is
  // stored, and nothing after it runs.
  agents_->ids = std::unexpected(std::string("IO error: agents.toml is unreadable"));
  // The port equals the stored one, so the type alone makes this a proxy change. The language is
  // sent along to show that unrelated settings are not stored either.
  auto failed = save(Json{{"proxy_type", "http"}, {"proxy_port", 7891}, {"language", "it"}});
  EXPECT_EQ(failed.kind, kError);
  EXPECT_EQ(failed.body, "IO error: agents.toml is unreadable");
  EXPECT_THAT(journal_.take(), ElementsAre("tray_lock", "agent_lock", "list_agents"));
  EXPECT_EQ(row("proxy_type"), "\"system\"");
  // Not "de" from the first save: the later saves left the language out, and a key left out takes
  // its default, not its stored value.
  EXPECT_EQ(row("language"), "\"zh-CN\"");
}

TEST_F(SettingsCommandsTest, RefusedRecordsTakeNoLockAndStoreNothing) {
  use_fakes();
  // The null is refused while the argument is read, the other three by the checks that follow. 301
  // is one past the largest interval.
  const std::vector<Json> refused = {
      Json{{"model_test_prompt", std::string(2001, 'x')}},
      Json{{"selection_toolbar", {{"search_url", "ftp://example.org/%s"}}}},
      Json{{"multi_model_sequential_interval_seconds", 301}},
      Json{{"tray_enabled", nullptr}},
  };
  for (const auto& settings : refused) {
    EXPECT_EQ(save(settings).kind, kError) << base::json::compact(settings);
    // Not even "tray_lock" is there, so a refused record never waits for another save.
    EXPECT_THAT(journal_.take(), IsEmpty()) << base::json::compact(settings);
  }
  // The store's own range check comes after the locks, before any row.
  auto keep_last = save(Json{{"default_compression_keep_last_n", 1001}});
  EXPECT_EQ(keep_last.body,
            "Validation error: default_compression_keep_last_n must be between 0 and 1000");
  EXPECT_THAT(journal_.take(), ElementsAre("tray_lock"));
  // No save succeeded in this test, so any language row, even one with the default, would come
  // from a refused record.
  EXPECT_EQ(db_.value("SELECT count(*) FROM settings WHERE key = 'language'"), "0");
}

TEST_F(SettingsCommandsTest, TrayOutcomeGivesWarningsAndFlags) {
  use_fakes();
  static const struct {
    bool tray_enabled;
    bool apply_fails;
    bool present;
    const char* answer;
    std::vector<std::string> steps;
    // Kept apart from `present` because of the second case: the fake tray says it is there, but a
    // tray that was switched off is not asked and the flag is false.
    bool flag_present;
  } cases[] = {
      {true,
       false,
       true,
       R"({"saved":true,"warnings":[]})",
       {"tray_lock", "apply_tray", "query_tray", "toolbar off", "sync_menu"},
       true},
      // Disabled and reconciled: the tray is not asked, the menu not rebuilt.
      {false,
       false,
       true,
       R"({"saved":true,"warnings":[]})",
       {"tray_lock", "apply_tray", "toolbar off"},
       false},
      {true,
       true,
       true,
       R"({"saved":true,"warnings":["tray_icon_update_failed"]})",
       {"tray_lock", "apply_tray", "query_tray", "toolbar off", "sync_menu"},
       true},
      // A failure asks the tray whatever `tray_enabled` says.
      {false,
       true,
       false,
       R"({"saved":true,"warnings":["tray_create_failed"]})",
       {"tray_lock", "apply_tray", "query_tray", "toolbar off"},
       false},
  };
  int language = 0;
  for (const auto& c : cases) {
    tray_->present = c.present;
    tray_->apply_result =
        c.apply_fails
            ? std::expected<void, std::string>(std::unexpected(std::string("tray exploded")))
            : std::expected<void, std::string>();
    // A new language for each case, so the row read below can only come from this save.
    const std::string lang = "l" + std::to_string(++language);
    // minimize_to_tray and close_to_tray are set to opposite values to show which of them feeds
    // the close_to_tray flag. The release setting follows tray_enabled, so its flag is seen both
    // true and false.
    auto answer = save(Json{{"language", lang},
                            {"tray_enabled", c.tray_enabled},
                            {"minimize_to_tray", true},
                            {"close_to_tray", false},
                            {"release_webview_on_tray", c.tray_enabled}});
    ASSERT_EQ(answer.kind, kJson) << answer.body;
    EXPECT_EQ(answer.body, c.answer);
    // Compared as whole lists, so an extra step fails just as a lacking one does.
    EXPECT_EQ(journal_.take(), c.steps) << c.answer;
    EXPECT_EQ(row("language"), "\"" + lang + "\"");  // stored in every case
    EXPECT_EQ(state_->tray_enabled.load(), c.tray_enabled);
    EXPECT_EQ(state_->tray_present.load(), c.flag_present);
    EXPECT_TRUE(state_->close_to_tray.load());  // minimize_to_tray, not close_to_tray
    EXPECT_EQ(state_->release_webview_on_tray.load(), c.tray_enabled);
  }
}

TEST_F(SettingsCommandsTest, FollowUpsSeeTheKeysWrittenElsewhereAsStored) {
  use_fakes();
  // Put in directly, because a save leaves this key as it is stored.
  db_.exec("INSERT INTO settings (key, value) VALUES ('tray_icon_file_id', '\"icon-1\"')");
  ASSERT_EQ(save(Json{{"tray_icon_file_id", "stale"}}).kind, kJson);
  // The fake was given the stored icon, so the submitted "stale" was replaced before the
  // follow-ups ran.
  EXPECT_EQ(tray_->applied_icon_file_id, "icon-1");
  // The row shows the other half: the store did not write the submitted id either.
  EXPECT_EQ(row("tray_icon_file_id"), "\"icon-1\"");
}

TEST_F(SettingsCommandsTest, WithoutATrayRuntimeAnEnabledTrayIsAWarning) {
  // Nothing registered: the fallback has no tray at all (the program
  // registers the tray icon runtime; app/tray/tray_icon_test.cpp saves
  // through it).
  auto off = save(Json{{"tray_enabled", false}});
  // With the tray switched off there is nothing to create, so the lack of a tray is no failure.
  EXPECT_EQ(off.body, R"({"saved":true,"warnings":[]})");
  auto refused = save(Json{{"tray_enabled", true}, {"language", "fr"}});
  EXPECT_EQ(refused.body, R"({"saved":true,"warnings":["tray_create_failed"]})");
  EXPECT_EQ(row("language"), "\"fr\"");
  // The two flags are separate: one holds what the settings ask for, the other what is really
  // there.
  EXPECT_FALSE(state_->tray_present.load());
  EXPECT_TRUE(state_->tray_enabled.load());
}

TEST_F(SettingsCommandsTest, UnreadableStoredSettingsFailReadAndSave) {
  // A bare yes where a boolean is expected makes the stored record unreadable as a whole.
  db_.exec("INSERT INTO settings (key, value) VALUES ('auto_start', 'yes')");
  auto read = call("get_settings", Json::object());
  EXPECT_EQ(read.kind, kError);
  EXPECT_EQ(read.body,
            "Validation error: Invalid stored application settings: invalid type: string \"yes\", "
            "expected a boolean");
  auto saved = save(Json{{"language", "fr"}});
  // A save loads the stored record before it writes, so it fails with the same text as a read even
  // though the submitted record is valid.
  EXPECT_EQ(saved.body, read.body);
  EXPECT_EQ(row("language"), "<none>");
}

TEST_F(SettingsCommandsTest, LayoutReloadFailureKeepsTheWriteAndSendsNoEvent) {
  // Unreadable as a width, but nothing looks at it until the layout is reloaded. The mode is
  // therefore written first, and the command fails afterwards.
  db_.exec("INSERT INTO settings (key, value) VALUES ('multi_model_column_width:p:m', 'wide')");
  auto answer =
      call("set_multi_model_side_by_side_width_mode", Json{{"view", "main"}, {"mode", "fit"}});
  EXPECT_EQ(answer.kind, kError);
  EXPECT_EQ(answer.body, "Validation error: invalid column width: wide");
  // The change stays although the command answered an error.
  EXPECT_EQ(row("multi_model_side_by_side_width_mode"), "fit");
  EXPECT_THAT(events_.events(), IsEmpty());

  // Without an event sink the change still answers its layout.
  db_.exec("DELETE FROM settings WHERE key = 'multi_model_column_width:p:m'");
  // The bad width is gone, so this reload succeeds and only the sending of the event falls away.
  app_.events = nullptr;
  auto quiet =
      call("set_multi_model_column_width",
           Json{{"view", "popout"}, {"providerId", "p"}, {"modelId", "m"}, {"widthPx", 400}});
  // "fit" is left from the first command, and the width set from the popout view stands in the one
  // list both views share.
  EXPECT_EQ(quiet.body,
            R"({"mainWidthMode":"fit","popoutWidthMode":"scroll","columnWidths":{"p:m":400}})");
}

}  // namespace
}  // namespace tarsk::app
