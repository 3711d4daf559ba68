// The settings commands of the real program through its bridge, with a
// temporary HOME: reading the record, saving it in every form and kind,
// the refusals with their exact texts, the keys a save leaves alone, and the
// multi-model column layout with its event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "core/types/settings/app_settings.hpp"
#include "platform/bridge.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/json_print.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Compares what the settings commands answer with what the settings table holds and, for the
// column layout, with the event sent. Each test starts its own program, so none relies on settings
// saved by another. Expected records begin as default_settings() and are changed field by field,
// because a save replaces the record instead of merging into it, except for a few keys that have
// commands of their own. Records are mostly compared as compact text, which also fixes member
// order and the spelling of numbers.
class SettingsCommandsE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override {
    // An empty XDG configuration folder: Documents is $HOME/Documents.
    std::filesystem::create_directories(home_.path() / ".config");
    command_timeout_ = 10s;
    ASSERT_NO_FATAL_FAILURE(start({{"XDG_CONFIG_HOME", (home_.path() / ".config").string()}}));
  }

  // For saves that should succeed. Refused ones go through call_text, which lets a test look at
  // the status and the error text.
  Json save(const Json& settings) { return ok("save_settings", Json{{"settings", settings}}); }

  // The settings table as the program left it, key -> row text.
  std::map<std::string, std::string> rows() {
    auto conn = open_program_database();
    std::map<std::string, std::string> out;
    // Both queries sort by key, so index i names the same row in each as long as no command
    // changes the table in between. The loop stops at the shorter list.
    auto keys = testing::query_column(conn, "SELECT key FROM settings ORDER BY key");
    auto values = testing::query_column(conn, "SELECT value FROM settings ORDER BY key");
    for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i) out[keys[i]] = values[i];
    return out;
  }

  // The folder that {{DOCUMENTS}} stands for in stored paths: it includes the "tarsk" part, not
  // just Documents.
  std::filesystem::path documents_root() const { return home_.path() / "Documents" / "tarsk"; }
};

// The default record as the interface receives it.
Json default_settings() { return core::AppSettings().to_json(); }

TEST_F(SettingsCommandsE2eTest, FreshReadGivesTheDefaultsInDeclarationOrder) {
  auto reply = call("get_settings", Json::object());
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json settings = reply.json();
  // Text is compared because 1 and 1.0 are equal as JSON numbers but are written differently.
  EXPECT_EQ(base::json::compact(settings), base::json::compact(default_settings()));

  // This count is also the longest array form a save accepts; the refusal test sends one element
  // more and expects "invalid length 153". A new setting changes both numbers.
  ASSERT_EQ(settings.size(), 152u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : settings.items()) keys.push_back(key);
  // The array form of a save reads values in this order, so moving a field changes what such a
  // save means. The round-trip test relies on these four.
  EXPECT_THAT(std::vector<std::string>(keys.begin(), keys.begin() + 4),
              ::testing::ElementsAre("language", "theme_mode", "primary_color", "border_radius"));
  EXPECT_THAT(
      std::vector<std::string>(keys.end() - 5, keys.end()),
      ::testing::ElementsAre("agent_allowed_tools_enabled", "agent_allowed_tools",
                             "selection_toolbar", "titlebar_icon_visibility", "model_test_prompt"));
  // Two positions in the middle catch a field added, dropped or moved between the checked ends.
  EXPECT_EQ(keys[58], "proxy_port");
  EXPECT_EQ(keys[132], "chat_stream_first_packet_timeout_secs");
  // Shortest float text, null for unset values, the nested defaults.
  EXPECT_EQ(base::json::compact(settings["chat_line_height"]), "1.7");
  EXPECT_TRUE(settings["default_temperature"].is_null());
  EXPECT_TRUE(settings["backup_dir"].is_null());
  EXPECT_EQ(settings["s3_region"], "us-east-1");
  EXPECT_EQ(base::json::compact(settings["titlebar_icon_visibility"]), "{}");
  EXPECT_EQ(settings["agent_allowed_tools"].size(), 31u);
  // With six default tools, a tool appended by a test lands at index 6.
  EXPECT_EQ(settings["selection_toolbar"]["tools"].size(), 6u);
  EXPECT_EQ(settings["multi_model_side_by_side_width_mode"], "scroll");
}

// Makes four saves in a row: a wide record, one with a single key, an array, and a blank prompt.
// The expected record is first filled with the values as sent, then corrected where the program
// answers another form than it was given.
TEST_F(SettingsCommandsE2eTest, SaveThenReadRoundTripsEveryKind) {
  const std::string home = home_.path().string();
  const std::string docs = documents_root().string();

  Json toolbar = default_settings()["selection_toolbar"];
  toolbar["enabled"] = true;
  toolbar["placement"] = Json{{"above", nullptr}};  // one-key form of a value name
  toolbar["translate_target_language"] = "日本語";
  toolbar["app_filter_mode"] = "blocklist";
  toolbar["app_filter"] = Json::array({Json{{"id", "com.example.notes"}, {"name", "Notes"}}});
  // Only the prompt and temperature are given under `ai`; the expected record below shows what the
  // other members become.
  toolbar["tools"].push_back(
      Json{{"kind", "custom_ai"},
           {"id", "0b7c6f7e-3c1a-4c55-9a57-1f2b9e2c8d10"},
           {"name", "Rhyme"},
           {"icon", "book-open"},
           {"enabled", true},
           {"ai", {{"prompt", "Rhyme: {selection}"}, {"temperature", 0.3}}}});

  // Several values sit on their upper limit and must still be accepted: 65535 for the port,
  // 18446744073709551615 for a 64-bit timeout, 300 for the interval, 1000 for the kept messages
  // and 2000 characters for the prompt. The refusal test goes one past the last three.
  Json settings = {
      {"language", "en-US"},
      {"settings_sidebar_density", "spacious"},
      {"chat_line_height", 1.6},
      {"default_temperature", 0.7},
      {"default_top_p", 1},  // an integer for a float
      {"default_max_tokens", 4096},
      {"default_context_strategy", Json{{"raw_strict", nullptr}}},
      {"default_compression_keep_last_n", 1000},
      {"model_catalog_source", "online"},
      {"proxy_type", "http"},
      {"proxy_address", "127.0.0.1"},
      {"proxy_port", 7890},
      {"gateway_port", 65535},
      {"tray_enabled", false},
      {"tray_icon_style", "monochrome"},
      {"s3_region", nullptr},  // cleared, not the default "us-east-1"
      {"chat_stream_idle_timeout_secs", 18446744073709551615ull},
      {"multi_model_execution_mode", "sequential"},
      {"multi_model_sequential_interval_seconds", 300},
      {"agent_allowed_tools", Json::array({"Read", "Bash"})},
      {"selection_toolbar", toolbar},
      {"titlebar_icon_visibility", {{"gateway", false}, {"theme", true}}},
      {"model_test_prompt", "  " + std::string(2000, 'e') + "\n"},  // 2000 after trimming
      {"not_a_setting", {1, 2, 3}},
      // Paths: inside the documents root, the data folder, the profile, and
      // outside all of them; the documents root override is no path setting.
      {"backup_dir", docs + "/backups-x"},
      {"agent_workspace_root", home + "/.tarsk/workspaces"},
      {"gateway_ssl_cert_path", home + "/certs/gateway.pem"},
      {"gateway_ssl_key_path", "/etc/ssl/private/gateway.key"},
      {"documents_root_override", home + "/MyDocs"},
  };
  // The unknown key neither fails the save nor gives a warning.
  EXPECT_EQ(base::json::compact(save(settings)), R"({"saved":true,"warnings":[]})");

  Json expected = default_settings();
  // Keys missing from the defaults are skipped, so `not_a_setting` never enters the expected
  // record.
  for (const auto& [key, value] : settings.items()) {
    if (expected.contains(key)) expected[key] = value;
  }
  expected["settings_sidebar_density"] = "spacious";
  // The integer 1 comes back as 1.0, which matters because the comparison is made on text.
  expected["default_top_p"] = 1.0;
  // The one-key form {"raw_strict": null} is answered as the plain name; the same goes for the
  // toolbar's placement.
  expected["default_context_strategy"] = "raw_strict";
  expected["selection_toolbar"]["placement"] = "above";
  // The two leading spaces and the final line break are trimmed, leaving exactly 2000 characters.
  expected["model_test_prompt"] = std::string(2000, 'e');
  // A custom tool without a pinning choice is answered without the member;
  // its unset provider is answered as null.
  Json& custom_ai = expected["selection_toolbar"]["tools"][6]["ai"];
  // The object is replaced whole so that its members stand in the answered order. The two
  // direct-send flags were not sent and come back true; the unset members come back null.
  custom_ai = {{"prompt", "Rhyme: {selection}"},
               {"text_direct_send", true},
               {"screenshot_direct_send", true},
               {"provider_id", nullptr},
               {"model_id", nullptr},
               {"temperature", 0.3},
               {"top_p", nullptr},
               {"max_tokens", nullptr}};

  Json read = ok("get_settings");
  // The visibility map has no defined order; compare it apart.
  EXPECT_EQ(Json(read["titlebar_icon_visibility"]).size(), 2u);
  EXPECT_EQ(read["titlebar_icon_visibility"]["gateway"], false);
  EXPECT_EQ(read["titlebar_icon_visibility"]["theme"], true);
  // Once its entries are checked one by one, the map is overwritten with the expected one, so its
  // order cannot upset the text comparison of the whole record.
  read["titlebar_icon_visibility"] = expected["titlebar_icon_visibility"];
  EXPECT_EQ(base::json::compact(read), base::json::compact(expected));
  // The expected record is written out by the same function, so a change in how floats are spelled
  // could pass unseen above. These literal texts pin it.
  EXPECT_THAT(base::json::compact(read), ::testing::HasSubstr(R"("default_temperature":0.7,)"));
  EXPECT_THAT(base::json::compact(read), ::testing::HasSubstr(R"("chat_line_height":1.6,)"));

  // Stored with placeholders (as JSON text), answered expanded.
  auto stored = rows();
  // The narrowest folder wins: this path also lies under the home folder, yet it is stored with
  // {{DOCUMENTS}} and not {{HOME}}. The next row does the same with {{TARSK_HOME}}.
  EXPECT_EQ(stored["backup_dir"], R"("{{DOCUMENTS}}/backups-x")");
  EXPECT_EQ(stored["agent_workspace_root"], R"("{{TARSK_HOME}}/workspaces")");
  EXPECT_EQ(stored["gateway_ssl_cert_path"], R"("{{HOME}}/certs/gateway.pem")");
  EXPECT_EQ(stored["gateway_ssl_key_path"], R"("/etc/ssl/private/gateway.key")");
  // Kept as sent although it lies under the home folder.
  EXPECT_EQ(stored["documents_root_override"], "\"" + home + "/MyDocs\"");
  // Tested with count because operator[] on the map would add an empty entry for a missing key.
  EXPECT_EQ(stored.count("not_a_setting"), 0u);

  // A record holding only `language` stores every other key at its default,
  // not at its stored value; the array form reads by position.
  save(Json{{"language", "fr"}});
  Json only_language = default_settings();
  only_language["language"] = "fr";
  EXPECT_EQ(base::json::compact(ok("get_settings")), base::json::compact(only_language));
  // The path saved earlier is gone. An unset value is kept as a row with the JSON text null, not
  // as a missing row.
  EXPECT_EQ(rows()["backup_dir"], "null");

  // Four values fill language, theme_mode, primary_color and border_radius; the positions after
  // them take their defaults, so a short array is accepted.
  save(Json::array({"de", "dark", "#000000", 3}));
  Json positional = default_settings();
  positional["language"] = "de";
  positional["theme_mode"] = "dark";
  positional["primary_color"] = "#000000";
  positional["border_radius"] = 3;
  EXPECT_EQ(base::json::compact(ok("get_settings")), base::json::compact(positional));

  // A blank prompt is stored unset.
  save(Json{{"model_test_prompt", " \t "}});
  // Space, tab and space trim to nothing, and an empty prompt is stored as null.
  EXPECT_EQ(rows()["model_test_prompt"], "null");
}

// Sends a list of bad records over a known good one. Refusals come from two stages: reading the
// arguments, whose texts carry the common prefix, and the checks on a record that was read, whose
// texts do not.
TEST_F(SettingsCommandsE2eTest, RefusedSettingsAreAnsweredWithExactTextsAndStoreNothing) {
  // A good save with a language other than the default fills the table first, so a refused save
  // that still wrote something would change the rows.
  ASSERT_EQ(base::json::compact(save(Json{{"language", "en-GB"}})),
            R"({"saved":true,"warnings":[]})");
  const auto before = rows();

  const Json defaults = default_settings();
  // Holds the default values in declaration order plus one more: 152 + 1 = 153 elements, one too
  // long for the array form.
  Json full = Json::array();
  for (const auto& [key, value] : defaults.items()) full.push_back(value);
  full.push_back("one too many");
  Json bad_toolbar = defaults["selection_toolbar"];
  // The address does contain %s, so only its scheme can be the reason for the refusal.
  bad_toolbar["search_url"] = "ftp://example.org/?q=%s";

  // Starts the error texts of records that could not be read at all: a missing or wrongly typed
  // value, a number outside its type, an unknown name, a repeated field or too long an array.
  const std::string prefix = "invalid args `settings` for command `save_settings`: ";
  // Payloads are raw text because a JSON object built in code could not hold `language` twice.
  // Numbers fail in two ways: 70000 does not fit the port's 16 bits and is refused on reading,
  // while 301 fits its type and is refused by a later check for being above 300.
  const struct {
    std::string payload;
    std::string error;
  } cases[] = {
      {R"({})", prefix + "command save_settings missing required key settings"},
      {R"({"settings": "dark"})",
       prefix + "invalid type: string \"dark\", expected struct AppSettings"},
      {R"({"settings": null})", prefix + "invalid type: null, expected struct AppSettings"},
      {R"({"settings": {"tray_enabled": null}})",
       prefix + "invalid type: null, expected a boolean"},
      {R"({"settings": {"gateway_port": 70000}})",
       prefix + "invalid value: integer `70000`, expected u16"},
      {R"({"settings": {"border_radius": 12.5}})",
       prefix + "invalid type: floating point `12.5`, expected u8"},
      {R"({"settings": {"chat_stream_first_packet_timeout_secs": -1}})",
       prefix + "invalid value: integer `-1`, expected u64"},
      {R"({"settings": {"chat_line_height": "1.5"}})",
       prefix + "invalid type: string \"1.5\", expected f32"},
      {R"({"settings": {"default_context_strategy": "Raw"}})",
       prefix +
           "unknown variant `Raw`, expected one of `smart_summary`, `raw_truncate`, `raw_strict`"},
      {R"({"settings": {"agent_allowed_tools": ["Read", 1]}})",
       prefix + "invalid type: integer `1`, expected a string"},
      {R"({"settings": {"titlebar_icon_visibility": {"gateway": "no"}}})",
       prefix + "invalid type: string \"no\", expected a boolean"},
      {R"({"settings": {"selection_toolbar": {"placement": "Above"}}})",
       prefix + "unknown variant `Above`, expected `above` or `below`"},
      {R"({"settings": {"selection_toolbar": {"tools": [{"builtin_key": "copy"}]}}})",
       prefix + "missing field `kind`"},
      {R"({"settings": {"language": "a", "language": "b"}})",
       prefix + "duplicate field `language`"},
      {R"({"settings": )" + base::json::compact(full) + "}",
       prefix + "invalid length 153, expected fewer elements in array"},
      {R"({"settings": {"model_test_prompt": ")" + std::string(2001, 'x') + R"("}})",
       "model test prompt exceeds 2000 characters"},
      {R"({"settings": {"selection_toolbar": )" + base::json::compact(bad_toolbar) + "}}",
       "Selection toolbar search URL must be an http(s) URL containing %s"},
      {R"({"settings": {"multi_model_sequential_interval_seconds": 301}})",
       "multi_model_sequential_interval_seconds must be 0..=300"},
      {R"({"settings": {"default_compression_keep_last_n": 1001}})",
       "Validation error: default_compression_keep_last_n must be between 0 and 1000"},
  };
  for (const auto& c : cases) {
    auto reply = call_text("save_settings", c.payload);
    // Some payloads run to thousands of characters, so failure messages show only the first 120.
    EXPECT_EQ(reply.status, 400) << c.payload.substr(0, 120);
    EXPECT_EQ(reply.json(), Json(c.error)) << c.payload.substr(0, 120);
  }
  // Compared once after the whole list: if one refusal had written a row, the tables would differ
  // here, though not tell which case did it.
  EXPECT_EQ(rows(), before);
}

// Two width modes and two tray keys are part of the record but are not written by save_settings.
// The test gives some of them values by other means, then sends a save that contradicts them.
TEST_F(SettingsCommandsE2eTest, SaveLeavesTheKeysOfOtherCommandsAlone) {
  ok("set_multi_model_side_by_side_width_mode", Json{{"view", "popout"}, {"mode", "fit"}});
  // The tray rows are written straight into the table, as JSON text, so the string value carries
  // its own quotes.
  exec(R"(INSERT INTO settings (key, value) VALUES ('tray_icon_file_id', '"icon-7"'),
          ('use_tray_icon_as_app_icon', 'true'))");

  // The values sent for the four kept keys differ from what is in force, so a save that wrote one
  // of them would show. `language` is the control: it must change.
  save(Json{{"language", "en"},
            {"multi_model_side_by_side_width_mode", "fit"},
            {"multi_model_popout_side_by_side_width_mode", "scroll"},
            {"tray_icon_file_id", "stale"},
            {"use_tray_icon_as_app_icon", false}});
  auto stored = rows();
  // The main view's mode was never set, so it has no row, and the "fit" sent here must not create
  // one.
  EXPECT_EQ(stored.count("multi_model_side_by_side_width_mode"), 0u);
  EXPECT_EQ(stored["multi_model_popout_side_by_side_width_mode"], "fit");
  EXPECT_EQ(stored["tray_icon_file_id"], "\"icon-7\"");
  EXPECT_EQ(stored["use_tray_icon_as_app_icon"], "true");
  EXPECT_EQ(stored["language"], "\"en\"");

  Json read = ok("get_settings");
  // With no row to read, the main mode falls back to its default "scroll"; the popout keeps the
  // "fit" set by its own command.
  EXPECT_EQ(read["multi_model_side_by_side_width_mode"], "scroll");
  EXPECT_EQ(read["multi_model_popout_side_by_side_width_mode"], "fit");
  EXPECT_EQ(read["tray_icon_file_id"], "icon-7");
  EXPECT_EQ(read["use_tray_icon_as_app_icon"], true);
}

using testing::next_named;

// Keeps one event stream open throughout and steps through modes, widths, clearing and refusals.
// The layout carries over from step to step, so each expected text depends on the changes before
// it.
TEST_F(SettingsCommandsE2eTest, ColumnLayoutCommandsAnswerAndAnnounceTheLayout) {
  // Opened before the first change, so that its event can be caught.
  auto opened = platform::SseClient::open(info_.port, info_.token);
  ASSERT_TRUE(opened) << opened.error();
  platform::SseClient& events = **opened;
  const std::string event = "tarsk:multi-model-column-layout";
  // Each change answers the reloaded layout and announces the same object.
  auto change = [&](const std::string& command, const Json& args) {
    // Each call takes one event off the stream after its command, which keeps answers and events
    // in step. An event too many would be met by the next call and fail its comparison.
    Json answer = ok(command, args);
    auto frame = next_named(events, event);
    EXPECT_TRUE(frame) << command << " sent no event";
    // A missing event is already reported by EXPECT_TRUE; this guard keeps the lambda from reading
    // an empty frame. An ASSERT cannot be used here, because it returns without a value.
    if (frame) {
      EXPECT_EQ(base::json::compact(base::json::parse(frame->data).value()),
                base::json::compact(answer));
    }
    return base::json::compact(answer);
  };

  EXPECT_EQ(base::json::compact(ok("get_multi_model_column_layout")),
            R"({"mainWidthMode":"scroll","popoutWidthMode":"scroll","columnWidths":{}})");
  EXPECT_EQ(
      change("set_multi_model_side_by_side_width_mode", {{"view", "popout"}, {"mode", "fit"}}),
      R"({"mainWidthMode":"scroll","popoutWidthMode":"fit","columnWidths":{}})");
  // A width switches its view back to scroll.
  EXPECT_EQ(
      change("set_multi_model_column_width",
             {{"view", "popout"}, {"providerId", "p1"}, {"modelId", "m1"}, {"widthPx", 480}}),
      R"({"mainWidthMode":"scroll","popoutWidthMode":"scroll","columnWidths":{"p1:m1":480}})");
  // 10000 is the highest width accepted, and the 320 set next is the lowest.
  change("set_multi_model_column_width",
         {{"view", "main"}, {"providerId", "zeta"}, {"modelId", "m"}, {"widthPx", 10000}});
  // A model id may hold ':'; keys come out in byte order.
  EXPECT_EQ(
      change(
          "set_multi_model_column_width",
          {{"view", "main"}, {"providerId", "ollama"}, {"modelId", "llama3:8b"}, {"widthPx", 320}}),
      R"({"mainWidthMode":"scroll","popoutWidthMode":"scroll","columnWidths":)"
      R"({"ollama:llama3:8b":320,"p1:m1":480,"zeta:m":10000}})");
  // Fit keeps the widths; clearing (null or absent) removes one and leaves
  // the modes; clearing a width never stored still succeeds.
  change("set_multi_model_side_by_side_width_mode", {{"view", "main"}, {"mode", "fit"}});
  // One set of widths serves both views: this one was set through "main" and is cleared through
  // "popout". Clearing does not switch a mode, so main stays on "fit", unlike when a width is set.
  EXPECT_EQ(
      change("set_multi_model_column_width",
             {{"view", "popout"}, {"providerId", "zeta"}, {"modelId", "m"}, {"widthPx", nullptr}}),
      R"({"mainWidthMode":"fit","popoutWidthMode":"scroll","columnWidths":)"
      R"({"ollama:llama3:8b":320,"p1:m1":480}})");
  // `widthPx` is left out here instead of being null. The answer is kept as the layout that later
  // steps must leave untouched.
  const std::string settled = change("set_multi_model_column_width",
                                     {{"view", "main"}, {"providerId", "p1"}, {"modelId", "m1"}});
  EXPECT_EQ(settled, R"({"mainWidthMode":"fit","popoutWidthMode":"scroll","columnWidths":)"
                     R"({"ollama:llama3:8b":320}})");
  // Nothing is removed, yet the command still answers the layout and sends its event, which
  // `change` waits for.
  EXPECT_EQ(change("set_multi_model_column_width",
                   {{"view", "main"}, {"providerId", "never"}, {"modelId", "stored"}}),
            settled);
  // The modes set by the layout commands are also visible in the full settings record.
  Json read = ok("get_settings");
  EXPECT_EQ(read["multi_model_side_by_side_width_mode"], "fit");
  EXPECT_EQ(read["multi_model_popout_side_by_side_width_mode"], "scroll");

  const std::string width_range = "Validation error: column width must be 320..=10000";
  const std::string width_args =
      "invalid args `widthPx` for command `set_multi_model_column_width`: ";
  // The widths 319 and 10001 lie just outside the range, and 0 is refused rather than taken as a
  // request to clear. 3000000000 is above the 32-bit limit of 2147483647, so it fails on reading
  // with a type error, not the range text. A ':' is barred from provider ids because "a:b" with
  // "m" and "a" with "b:m" would both give the key "a:b:m".
  const struct {
    std::string command;
    Json args;
    std::string error;
  } refused[] = {
      {"set_multi_model_column_width",
       {{"view", "main"}, {"providerId", "p"}, {"modelId", "m"}, {"widthPx", 319}},
       width_range},
      {"set_multi_model_column_width",
       {{"view", "main"}, {"providerId", "p"}, {"modelId", "m"}, {"widthPx", 10001}},
       width_range},
      {"set_multi_model_column_width",
       {{"view", "main"}, {"providerId", "p"}, {"modelId", "m"}, {"widthPx", 0}},
       width_range},
      {"set_multi_model_column_width",
       {{"view", "main"}, {"providerId", "p"}, {"modelId", "m"}, {"widthPx", -480}},
       width_range},
      // The ids are checked first, exactly as received.
      {"set_multi_model_column_width",
       {{"view", "main"}, {"providerId", ""}, {"modelId", "m"}, {"widthPx", 1}},
       "Validation error: provider_id and model_id are required"},
      {"set_multi_model_column_width",
       {{"view", "main"}, {"providerId", "p"}, {"modelId", ""}},
       "Validation error: provider_id and model_id are required"},
      {"set_multi_model_column_width",
       {{"view", "main"}, {"providerId", "a:b"}, {"modelId", "m"}, {"widthPx", 1}},
       "Validation error: provider_id must not contain ':'"},
      {"set_multi_model_column_width",
       {{"view", "side"}, {"providerId", "p"}, {"modelId", "m"}},
       "invalid args `view` for command `set_multi_model_column_width`: unknown variant `side`, "
       "expected `main` or `popout`"},
      {"set_multi_model_column_width",
       {{"view", "main"}, {"providerId", "p"}, {"modelId", "m"}, {"widthPx", 480.5}},
       width_args + "invalid type: floating point `480.5`, expected i32"},
      {"set_multi_model_column_width",
       {{"view", "main"}, {"providerId", "p"}, {"modelId", "m"}, {"widthPx", 3000000000ll}},
       width_args + "invalid value: integer `3000000000`, expected i32"},
      {"set_multi_model_column_width",
       {{"view", "main"}, {"providerId", "p"}, {"widthPx", 480}},
       "invalid args `modelId` for command `set_multi_model_column_width`: command "
       "set_multi_model_column_width missing required key modelId"},
      {"set_multi_model_side_by_side_width_mode",
       {{"view", "main"}, {"mode", "Fit"}},
       "invalid args `mode` for command `set_multi_model_side_by_side_width_mode`: unknown variant "
       "`Fit`, expected `fit` or `scroll`"},
      {"set_multi_model_side_by_side_width_mode",
       {{"mode", "fit"}},
       "invalid args `view` for command `set_multi_model_side_by_side_width_mode`: command "
       "set_multi_model_side_by_side_width_mode missing required key view"},
  };
  // These go through call instead of `change`, which would wait for an event that a refusal must
  // not send.
  for (const auto& r : refused) {
    auto reply = call(r.command, r.args);
    EXPECT_EQ(reply.status, 400) << base::json::compact(r.args);
    EXPECT_EQ(reply.json(), Json(r.error)) << base::json::compact(r.args);
  }
  // The stored layout is still the one from the last successful change, so no refused width or
  // mode was kept.
  EXPECT_EQ(base::json::compact(ok("get_multi_model_column_layout")), settled);
  // No refusal was announced: the next event is the next change.
  EXPECT_EQ(
      change("set_multi_model_side_by_side_width_mode", {{"view", "popout"}, {"mode", "fit"}}),
      R"({"mainWidthMode":"fit","popoutWidthMode":"fit","columnWidths":)"
      R"({"ollama:llama3:8b":320}})");
}

}  // namespace
}  // namespace tarsk
