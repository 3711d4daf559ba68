/*
 * Runs the settings store against a database file that the fixture opens in a temporary directory.
 * `store` saves a whole record, while `set` and `execute` put texts straight into the table;
 * `load` then shows the record they give, and `row` or `rows` the stored text. Loaded records are
 * kept for the whole process, so a load after a write also tests that the write was noticed. Two
 * tests break a save halfway, by a failing statement and by the death of a process, and compare
 * the rows with those before.
 */
#include "core/repo/settings_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "tests/support/json_print.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;
using json::Json;

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = open_database(path_.string());
    ASSERT_TRUE(pool) << pool.error().display();
    pool_.emplace(std::move(*pool));
  }

  const DbPool& pool() { return *pool_; }

  // Every row as "key=value", by key.
  std::vector<std::string> rows() {
    auto lease = pool_->acquire();
    EXPECT_TRUE(lease);
    return testing::query_column(**lease, "SELECT key || '=' || value FROM settings ORDER BY key");
  }

  std::string row(std::string_view key) {
    auto value = get_setting(pool(), key);
    EXPECT_TRUE(value) << value.error().display();
    return value && *value ? **value : "<none>";
  }

  void set(std::string_view key, std::string_view value) {
    auto written = set_setting(pool(), key, value);
    ASSERT_TRUE(written) << written.error().display();
  }

  void execute(const std::string& sql) {
    auto lease = pool_->acquire();
    ASSERT_TRUE(lease);
    auto done = (*lease)->execute(sql);
    ASSERT_TRUE(done) << done.error().message;
  }

  AppSettings load() {
    auto settings = load_settings(pool());
    EXPECT_TRUE(settings) << settings.error().display();
    return settings ? *settings : AppSettings();
  }

  void store(const AppSettings& settings) {
    auto stored = store_settings(pool(), settings);
    ASSERT_TRUE(stored) << stored.error().display();
  }

  // The order matters: `path_` is built from `dir_`, and `pool_`, destroyed first, goes before the
  // directory does.
  testing::TempDir dir_;
  std::filesystem::path path_ = dir_ / "tarsk.db";
  std::optional<DbPool> pool_;
};

// A load on a connection whose database nobody changed since gives the
// record read before; any write, through the pool or from another
// connection of the process or outside it, is seen by the next load.
TEST_F(SettingsStoreTest, AnUnchangedDatabaseGivesTheSameRecordAndEveryWriteIsSeen) {
  auto shared = [&] {
    auto record = load_shared_settings(pool());
    EXPECT_TRUE(record) << record.error().display();
    return record ? *record : nullptr;
  };
  auto first = shared();
  ASSERT_TRUE(first);
  // Compares the pointers, so equal contents are not enough. It holds when the pool gives the same
  // connection again, as records are kept per connection.
  EXPECT_EQ(shared(), first) << "read and decoded again";

  AppSettings changed = *first;
  changed.language = "fr-FR";
  store(changed);
  auto after_save = shared();
  ASSERT_TRUE(after_save);
  EXPECT_EQ(after_save->language, "fr-FR");

  // This write may run on the very connection that keeps the record, so its own commits must
  // change the data version too. The text has no quotes and is not JSON, and loads as plain text.
  execute(R"(UPDATE settings SET value = 'de-DE' WHERE key = 'language')");
  EXPECT_EQ(load().language, "de-DE");

  auto outside = testing::open_test_database(path_);
  ASSERT_TRUE(outside.execute(R"(UPDATE settings SET value = 'it-IT' WHERE key = 'language')"));
  EXPECT_EQ(load().language, "it-IT");
}

TEST_F(SettingsStoreTest, EmptyTableLoadsTheDefaults) {
  EXPECT_EQ(load(), AppSettings());
  auto gateway = load_settings_for_gateway(pool());
  ASSERT_TRUE(gateway);
  EXPECT_EQ(*gateway, AppSettings());
}

TEST_F(SettingsStoreTest, SaveWritesOneRowPerKeyButTheFourOwnedElsewhere) {
  store(AppSettings());
  EXPECT_EQ(rows().size(), 148u);
  for (std::string_view key :
       {"multi_model_side_by_side_width_mode", "multi_model_popout_side_by_side_width_mode",
        "tray_icon_file_id", "use_tray_icon_as_app_icon"}) {
    EXPECT_EQ(row(key), "<none>") << key;
  }
  // Texts keep their quotes, while the enumeration values `raw_truncate` and `color` are bare.
  // `chat_line_height` is a 32-bit float: 1.7 widened to a double prints as 1.7000000476837158.
  const struct {
    const char* key;
    const char* text;
  } stored[] = {
      {"language", "\"zh-CN\""},
      {"font_family", "\"\""},
      {"proxy_type", "\"system\""},
      {"proxy_port", "null"},
      {"gateway_port", "8080"},
      {"auto_start", "false"},
      {"chat_line_height", "1.7000000476837158"},
      {"default_context_strategy", "raw_truncate"},
      {"tray_icon_style", "color"},
      {"titlebar_icon_visibility", "{}"},
      {"model_test_prompt", "null"},
  };
  for (const auto& s : stored) EXPECT_EQ(row(s.key), s.text) << s.key;
  EXPECT_EQ(row("agent_allowed_tools").substr(0, 15), R"(["Read","Write")");
  EXPECT_EQ(load(), AppSettings());
}

TEST_F(SettingsStoreTest, TextsThatReadAsJsonComeBackAsTexts) {
  // `123` is stored with quotes around it, so it parses as a string on the way back. For
  // `proxy_type` the same quotes keep the text `null` apart from no value, whose row is a bare
  // null.
  for (const char* text : {"123", "true", "null", "", "[1]", "{\"a\":1}", "\"quoted\"", "1.5e3",
                           " spaced ", "zh-CN", "多语言"}) {
    AppSettings settings;
    settings.language = text;
    settings.font_family = text;
    settings.default_system_prompt = text;
    settings.proxy_type = text;
    settings.s3_prefix = text;
    store(settings);
    const AppSettings loaded = load();
    EXPECT_EQ(loaded.language, text);
    EXPECT_EQ(loaded.font_family, text);
    EXPECT_EQ(loaded.default_system_prompt, std::optional<std::string>(text));
    EXPECT_EQ(loaded.proxy_type, std::optional<std::string>(text));
    EXPECT_EQ(loaded.s3_prefix, std::optional<std::string>(text));
    EXPECT_EQ(loaded, settings) << text;
  }
  AppSettings absent;
  absent.proxy_type = std::nullopt;
  store(absent);
  EXPECT_EQ(row("proxy_type"), "null");
  EXPECT_EQ(load().proxy_type, std::nullopt);
}

// Under a text key `123` parses as a number, not as a string, so decoding gives back the row's
// text; `"zh-CN"` parses as a string and loses its quotes. `{"a": 1}` keeps its space because the
// text is returned as it stands, not printed again from the parsed value. A bare `null` is a text
// for `language` but no value for the optional `default_system_prompt`.
TEST_F(SettingsStoreTest, RowsWrittenAsPlainTextStillLoad) {
  // Rows as earlier versions and the single-key commands write them.
  const struct {
    const char* key;
    const char* text;
    const char* loaded;  // the member as the record writes it
  } cases[] = {
      {"language", "zh-CN", "\"zh-CN\""},
      {"language", "\"zh-CN\"", "\"zh-CN\""},
      {"language", "123", "\"123\""},
      {"language", "true", "\"true\""},
      {"language", "null", "\"null\""},
      {"language", "[1]", "\"[1]\""},
      {"language", "", "\"\""},
      {"default_system_prompt", "{\"a\": 1}", "\"{\\\"a\\\": 1}\""},
      {"default_system_prompt", "null", "null"},
      {"default_system_prompt", "", "\"\""},
      {"backup_dir", "{{DOCUMENTS}}/backups", "\"{{DOCUMENTS}}/backups\""},
      {"multi_model_side_by_side_width_mode", "fit", "\"fit\""},
      {"multi_model_popout_side_by_side_width_mode", "\"fit\"", "\"fit\""},
      {"gateway_port", "8081", "8081"},
      {"auto_start", "true", "true"},
      {"chat_line_height", "1.7", "1.7"},
      {"titlebar_icon_visibility", R"({"a":true,"a":false})", R"({"a":false})"},
  };
  // Rows of earlier cases stay in the table, so each load reads them as well; a case whose text
  // does not load could fail those after it.
  for (const auto& c : cases) {
    set(c.key, c.text);
    const AppSettings loaded = load();
    EXPECT_EQ(json::compact(loaded.to_json()[c.key]), c.loaded) << c.key << " = " << c.text;
  }
}

// The limits are those of the member types: 70000 is over 65535, 300 over 255, and 1e39 over the
// largest 32-bit float, about 3.4e38. `14.0` is refused for its type although its value is whole.
// `yes` is not JSON, so decoding hands it on as a text and the message speaks of a string.
TEST_F(SettingsStoreTest, RefusedStoredValues) {
  const struct {
    const char* key;
    const char* text;
    const char* message;
  } cases[] = {
      {"gateway_port", "70000", "invalid value: integer `70000`, expected u16"},
      {"gateway_port", "\"8080\"", "invalid type: string \"8080\", expected u16"},
      {"border_radius", "300", "invalid value: integer `300`, expected u8"},
      {"font_size", "14.0", "invalid type: floating point `14.0`, expected u8"},
      {"auto_start", "yes", "invalid type: string \"yes\", expected a boolean"},
      {"auto_start", "null", "invalid type: null, expected a boolean"},
      {"proxy_port", "-1", "invalid value: integer `-1`, expected u16"},
      {"chat_line_height", "1e39", "invalid value: floating point `1e39`, expected f32"},
      {"default_temperature", "warm", "invalid type: string \"warm\", expected f32"},
      {"model_catalog_source", "Online",
       "unknown variant `Online`, expected `builtin` or `online`"},
      {"default_context_strategy", "summary",
       "unknown variant `summary`, expected one of `smart_summary`, `raw_truncate`, `raw_strict`"},
      {"tray_icon_style", "{}", "invalid value: map, expected map with a single key"},
      {"agent_allowed_tools", "[\"Read\",1]", "invalid type: integer `1`, expected a string"},
      {"titlebar_icon_visibility", "[]", "invalid type: sequence, expected a map"},
      {"selection_toolbar", "null", "invalid type: null, expected struct SelectionToolbarSettings"},
  };
  for (const auto& c : cases) {
    set(c.key, c.text);
    auto loaded = load_settings(pool());
    ASSERT_FALSE(loaded) << c.key << " = " << c.text;
    EXPECT_EQ(loaded.error().kind(), CoreError::Kind::Validation);
    EXPECT_EQ(loaded.error().display(),
              std::string("Validation error: Invalid stored application settings: ") + c.message)
        << c.key << " = " << c.text;
    auto gateway = load_settings_for_gateway(pool());
    ASSERT_FALSE(gateway);
    EXPECT_EQ(gateway.error(), loaded.error());
    // A single refused row makes the fallback give defaults for every member, not just for its
    // own.
    EXPECT_EQ(load_settings_or_default(pool()), AppSettings::defaults()) << c.key;
    // A refused row left behind would fail the loads of the following cases.
    execute("DELETE FROM settings");
  }
  // Readable rows are what the fallback load gives.
  set("font_size", "17");
  EXPECT_EQ(load_settings_or_default(pool()).font_size, 17);
}

TEST_F(SettingsStoreTest, LoadUpgradesTheToolbarWithoutWritingItBack) {
  set("selection_toolbar", R"({"tools":[]})");
  std::vector<std::string> ids;
  // The loop binds to a member of the temporary record, which keeps the record alive until the
  // loop ends.
  for (const auto& tool : load().selection_toolbar.tools) ids.push_back(toolbar_tool_id(tool));
  EXPECT_EQ(ids, (std::vector<std::string>{"explain", "search"}));
  EXPECT_EQ(row("selection_toolbar"), R"({"tools":[]})");
}

TEST_F(SettingsStoreTest, RowsOwnedElsewhereSurviveSaves) {
  set("webdav_last_sync_time", "2025-01-02T03:04:05+00:00");
  set("builtin_mcp:fetch:enabled", "true");
  set("tray_icon_file_id", "file-1");
  set("use_tray_icon_as_app_icon", "true");
  set("multi_model_side_by_side_width_mode", "fit");

  AppSettings settings = load();
  EXPECT_EQ(settings.tray_icon_file_id, std::optional<std::string>("file-1"));
  EXPECT_TRUE(settings.use_tray_icon_as_app_icon);
  EXPECT_EQ(settings.multi_model_side_by_side_width_mode, SideBySideWidthMode::fit);

  // The record now disagrees with the rows on three of the four keys, and the fourth has no row
  // yet; the save must neither write over the former nor insert the latter.
  settings.tray_icon_file_id = "file-2";
  settings.use_tray_icon_as_app_icon = false;
  settings.multi_model_side_by_side_width_mode = SideBySideWidthMode::scroll;
  settings.multi_model_popout_side_by_side_width_mode = SideBySideWidthMode::fit;
  store(settings);

  EXPECT_EQ(row("webdav_last_sync_time"), "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(row("builtin_mcp:fetch:enabled"), "true");
  EXPECT_EQ(row("tray_icon_file_id"), "file-1");
  EXPECT_EQ(row("use_tray_icon_as_app_icon"), "true");
  EXPECT_EQ(row("multi_model_side_by_side_width_mode"), "fit");
  EXPECT_EQ(row("multi_model_popout_side_by_side_width_mode"), "<none>");
  const AppSettings loaded = load();
  EXPECT_EQ(loaded.tray_icon_file_id, std::optional<std::string>("file-1"));
  EXPECT_EQ(loaded.multi_model_side_by_side_width_mode, SideBySideWidthMode::fit);
  // Without a row the member takes its default, `scroll`; the `fit` in the saved record was
  // dropped.
  EXPECT_EQ(loaded.multi_model_popout_side_by_side_width_mode, SideBySideWidthMode::scroll);
}

TEST_F(SettingsStoreTest, SaveChecksPromptAndKeepCountBeforeWriting) {
  AppSettings settings;
  settings.language = "en";
  store(settings);
  const auto before = rows();

  const auto refused = [&](const AppSettings& s) {
    auto stored = store_settings(pool(), s);
    EXPECT_EQ(rows(), before);
    return stored ? std::string("ok") : stored.error().display();
  };

  AppSettings keep = settings;
  keep.default_compression_keep_last_n = 1001;
  EXPECT_EQ(refused(keep),
            "Validation error: default_compression_keep_last_n must be between 0 and 1000");
  std::string cjk;
  for (int i = 0; i < 2000; ++i) cjk += "字";
  // Both members are out of range here, 2001 characters and 5000, and the message is the prompt's
  // because that check comes first.
  AppSettings long_prompt = settings;
  long_prompt.model_test_prompt = cjk + "字";
  long_prompt.default_compression_keep_last_n = 5000;
  EXPECT_EQ(refused(long_prompt), "Validation error: model test prompt exceeds 2000 characters");

  keep.default_compression_keep_last_n = 1000;
  store(keep);
  EXPECT_EQ(row("default_compression_keep_last_n"), "1000");

  // 2000 characters of three bytes each pass, surrounding white space trimmed.
  AppSettings prompt = settings;
  // The limit applies after trimming: 2003 characters go in and 2000 are left. These take 6000
  // bytes, so bytes are not what is counted. U+3000 is trimmed like the plain space and the line
  // break.
  prompt.model_test_prompt = "\u3000 " + cjk + "\n";
  store(prompt);
  EXPECT_EQ(load().model_test_prompt, std::optional<std::string>(cjk));

  // Trimmed to `42`, the prompt is stored with quotes and so comes back as a text, not as a
  // number.
  prompt.model_test_prompt = " 42 ";
  store(prompt);
  EXPECT_EQ(prompt.model_test_prompt, std::optional<std::string>(" 42 "));  // not changed
  EXPECT_EQ(row("model_test_prompt"), "\"42\"");
  EXPECT_EQ(load().model_test_prompt, std::optional<std::string>("42"));

  prompt.model_test_prompt = " \t\u00A0";
  store(prompt);
  EXPECT_EQ(row("model_test_prompt"), "null");
  EXPECT_EQ(load().model_test_prompt, std::nullopt);
}

TEST_F(SettingsStoreTest, FailedStatementLeavesEveryRowAsBefore) {
  store(AppSettings());
  const auto before = rows();
  // An upsert fires BEFORE INSERT triggers even when the row exists and would be updated, so the
  // save fails at this key. ABORT undoes the failing statement alone; the rows written before it
  // are restored by the rollback of the transaction in `store_settings`.
  execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'notify_errors' "
      "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");

  AppSettings changed;
  changed.language = "en";          // written before the failing key
  changed.model_test_prompt = "x";  // written after it
  auto stored = store_settings(pool(), changed);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), CoreError::Kind::Database);
  EXPECT_EQ(stored.error().message(), "refused by trigger");
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(load(), AppSettings());
}

// Death tests fork; their suite name makes them run before the others.
using SettingsStoreDeathTest = SettingsStoreTest;

TEST_F(SettingsStoreDeathTest, CrashDuringSaveLeavesNoPartOfIt) {
  store(AppSettings());
  const auto before = rows();
  // SQLite connections must not be carried over a fork, so the parent closes its pool before the
  // child starts.
  pool_.reset();

  // A child process saves through its own pool and dies halfway through the
  // save's statements, as a power cut or a kill would end it.
  EXPECT_EXIT(
      {
        PoolOptions options;
        options.max_connections = 1;
        auto pool = open_database(path_.string(), options);
        if (!pool) _exit(2);
        {
          auto lease = pool->acquire();
          if (!lease) _exit(3);
          sqlite3_create_function((*lease)->handle(), "die_now", 0, SQLITE_UTF8, nullptr,
                                  [](sqlite3_context*, int, sqlite3_value**) { _exit(42); },
                                  nullptr, nullptr);
          if (!(*lease)->execute("CREATE TEMP TRIGGER die BEFORE INSERT ON main.settings "
                                 "WHEN NEW.key = 'notify_errors' BEGIN SELECT die_now(); END")) {
            // The function and the temporary trigger belong to one connection, so the child's pool
            // is held to a single one, which the save then uses. The set-up steps have exit codes
            // of their own, which do not pass for the 42 of a death within the save; 0 would mean
            // that the trigger did not fire. `_exit` runs no destructors, so the child makes no
            // rollback.
            _exit(4);
          }
        }
        AppSettings changed;
        changed.language = "en";
        (void)store_settings(*pool, changed);
        _exit(0);
      },
      ::testing::ExitedWithCode(42), "");

  // The child's transaction was not committed, so SQLite drops what it wrote when the database is
  // opened and read again.
  auto reopened = open_database(path_.string());
  ASSERT_TRUE(reopened) << reopened.error().display();
  pool_.emplace(std::move(*reopened));
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(load(), AppSettings());
}

TEST_F(SettingsStoreTest, SingleRowsAreReadAndWrittenAsPlainText) {
  auto missing = get_setting(pool(), "webdav_last_sync_status");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);

  set("webdav_last_sync_status", "success");
  set("webdav_last_sync_status", " failed \"x\" ");
  // The second write replaced the first in the same row. Its spaces and quotes are stored as
  // given: `set_setting` does not go through `encode_setting_value`.
  EXPECT_EQ(rows(), (std::vector<std::string>{"webdav_last_sync_status= failed \"x\" "}));
  EXPECT_EQ(row("webdav_last_sync_status"), " failed \"x\" ");
}

// `webdav_last_sync_status` is no record key and `default_context_strategy` is not of a text kind,
// so their strings are stored bare; neither text is JSON, and decoding falls back to the text
// itself. `["Read", "Bash"]` loses its space since other values are written compact.
TEST(SettingsRowEncoding, ByKeyKind) {
  const struct {
    const char* key;
    const char* value;  // JSON
    const char* text;
  } cases[] = {
      {"language", R"("zh-CN")", R"("zh-CN")"},
      {"default_system_prompt", R"("say \"hi\"")", R"("say \"hi\"")"},
      {"default_system_prompt", "null", "null"},
      {"default_context_strategy", R"("raw_strict")", "raw_strict"},
      {"webdav_last_sync_status", R"("failed")", "failed"},
      {"gateway_port", "8080", "8080"},
      {"agent_allowed_tools", R"(["Read", "Bash"])", R"(["Read","Bash"])"},
  };
  for (const auto& c : cases) {
    const Json value = base::json::parse(c.value).value();
    EXPECT_EQ(encode_setting_value(c.key, value), c.text) << c.key;
    EXPECT_EQ(decode_setting_value(c.key, c.text), value) << c.key;
  }
}

}  // namespace
}  // namespace tarsk::core
