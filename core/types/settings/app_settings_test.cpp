#include "core/types/settings/app_settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <map>
#include <string>

#include "base/json/parse.hpp"
#include "core/proxy.hpp"
#include "tests/support/json_values.hpp"

namespace tarsk::core {
namespace {

using testing::parsed;

namespace json = base::json;
using json::Json;

// The written default record, the toolbar member aside (its own tests pin it).
constexpr std::string_view kDefaultRecord = R"json({
"language":"zh-CN",
"theme_mode":"system",
"primary_color":"#17A93D",
"border_radius":8,
"auto_start":false,
"show_on_start":true,
"minimize_to_tray":true,
"font_size":14,
"settings_sidebar_density":"standard",
"font_weight":400,
"font_family":"",
"font_style":"normal",
"code_font_family":"",
"chat_font_size":15,
"chat_line_height":1.7,
"chat_font_family":"",
"chat_font_weight":400,
"chat_font_style":"normal",
"chat_input_actions_scale":100,
"bubble_style":"minimal",
"chat_user_message_area_style":"none",
"chat_user_message_area_light_color":"rgba(0, 0, 0, 0)",
"chat_user_message_area_dark_color":"rgba(0, 0, 0, 0)",
"chat_user_message_area_border_width":1,
"chat_ai_message_area_style":"none",
"chat_ai_message_area_light_color":"#f5f5f5",
"chat_ai_message_area_dark_color":"rgba(255, 255, 255, 0.06)",
"chat_ai_message_area_border_width":1,
"code_theme":"poimandres",
"code_theme_light":"github-light",
"default_provider_id":null,
"default_model_id":null,
"default_temperature":null,
"default_max_tokens":null,
"default_top_p":null,
"default_frequency_penalty":null,
"default_context_count":null,
"default_context_strategy":"raw_truncate",
"auto_generate_title":true,
"title_summary_provider_id":null,
"title_summary_model_id":null,
"title_summary_temperature":null,
"title_summary_max_tokens":null,
"title_summary_top_p":null,
"title_summary_frequency_penalty":null,
"title_summary_context_count":null,
"title_summary_prompt":null,
"compression_provider_id":null,
"compression_model_id":null,
"compression_temperature":null,
"compression_max_tokens":null,
"compression_top_p":null,
"compression_frequency_penalty":null,
"compression_prompt":null,
"default_compression_keep_last_n":null,
"model_catalog_source":"builtin",
"proxy_type":"system",
"proxy_address":null,
"proxy_port":null,
"global_shortcut":"CommandOrControl+Shift+A",
"shortcut_toggle_current_window":"CommandOrControl+Shift+A",
"shortcut_toggle_all_windows":"CommandOrControl+Shift+Alt+A",
"shortcut_close_window":"CommandOrControl+Shift+W",
"shortcut_new_conversation":"CommandOrControl+N",
"shortcut_send_message":"Enter",
"shortcut_open_settings":"CommandOrControl+Comma",
"shortcut_toggle_model_selector":"CommandOrControl+Shift+M",
"shortcut_toggle_chat_sidebar":"CommandOrControl+L",
"shortcut_fill_last_message":"CommandOrControl+Shift+ArrowUp",
"shortcut_clear_context":"CommandOrControl+Shift+K",
"shortcut_clear_conversation_messages":"CommandOrControl+Shift+Backspace",
"shortcut_toggle_gateway":"CommandOrControl+Shift+G",
"shortcut_toggle_mode":"Shift+Tab",
"gateway_auto_start":false,
"gateway_listen_address":"127.0.0.1",
"gateway_port":8080,
"gateway_ssl_enabled":false,
"gateway_ssl_mode":"upload",
"gateway_ssl_cert_path":null,
"gateway_ssl_key_path":null,
"gateway_ssl_port":8443,
"gateway_force_ssl":false,
"gateway_auto_model_routing":false,
"always_on_top":false,
"tray_enabled":true,
"tray_icon_style":"color",
"tray_icon_file_id":null,
"use_tray_icon_as_app_icon":false,
"global_shortcuts_enabled":true,
"shortcut_registration_logs_enabled":false,
"shortcut_trigger_toast_enabled":false,
"notifications_enabled":true,
"mini_window_enabled":false,
"start_minimized":false,
"close_to_tray":true,
"release_webview_on_tray":false,
"confirm_on_quit":true,
"notify_backup":true,
"notify_import":true,
"notify_errors":true,
"backup_dir":null,
"auto_backup_enabled":false,
"auto_backup_interval_hours":24,
"auto_backup_max_count":10,
"webdav_host":null,
"webdav_username":null,
"webdav_path":null,
"webdav_accept_invalid_certs":false,
"webdav_sync_enabled":false,
"webdav_sync_interval_minutes":60,
"webdav_max_remote_backups":10,
"webdav_include_documents":false,
"s3_bucket":null,
"s3_region":"us-east-1",
"s3_endpoint":null,
"s3_prefix":"tarsk/",
"s3_force_path_style":false,
"s3_use_default_credentials":false,
"s3_sync_enabled":false,
"s3_sync_interval_minutes":60,
"s3_max_remote_backups":10,
"s3_include_documents":false,
"last_selected_conversation_id":null,
"documents_root_override":null,
"auto_check_update":true,
"update_check_interval":60,
"default_system_prompt":null,
"chat_minimap_enabled":false,
"chat_minimap_style":"faq",
"chat_sidebar_collapsed":false,
"inherit_conversation_preferences_on_create":true,
"conversation_tabs_enabled":false,
"chat_stream_first_packet_timeout_secs":180,
"chat_stream_idle_timeout_secs":90,
"mcp_tool_loop_max_iterations":100,
"document_attachment_reading_enabled":false,
"show_image_models_in_model_selector":false,
"multi_model_display_mode":"tabs",
"multi_model_execution_mode":"parallel",
"multi_model_sequential_interval_seconds":3,
"multi_model_side_by_side_width_mode":"scroll",
"multi_model_popout_side_by_side_width_mode":"scroll",
"render_user_markdown":false,
"agent_workspace_root":null,
"agent_workspace_name_strategy":"uuid",
"agent_workspace_datetime_format":"YYYY-MM-DD-HH-mm-ss",
"agent_bash_path":null,
"agent_allowed_tools_enabled":false,
"agent_allowed_tools":["Read","Write","Edit","Glob","Grep","NotebookEdit","Bash","LSP","WebFetch","WebSearch","AskUserQuestion","Skill","ToolSearch","TaskCreate","TaskGet","TaskList","TaskUpdate","TaskStop","TaskOutput","TodoWrite","SendMessage","TeamCreate","TeamDelete","EnterPlanMode","ExitPlanMode","EnterWorktree","ExitWorktree","CronCreate","CronDelete","CronList","Config"],
"selection_toolbar":"TOOLBAR",
"titlebar_icon_visibility":{},
"model_test_prompt":null
})json";

Json default_record_json() {
  Json expected = parsed(kDefaultRecord);
  expected["selection_toolbar"] = SelectionToolbarSettings::defaults().to_json();
  return expected;
}

// "ok" or the reader's message.
std::string outcome(const json::ReadResult<AppSettings>& result) {
  return result ? "ok" : result.error().message;
}

TEST(AppSettingsKeys, OrderAndExactMatching) {
  const auto& keys = AppSettings::keys();
  ASSERT_EQ(keys.size(), 152u);
  EXPECT_EQ(keys[0], "language");
  EXPECT_EQ(keys[6], "minimize_to_tray");
  EXPECT_EQ(keys[149], "selection_toolbar");
  EXPECT_EQ(keys[151], "model_test_prompt");
  for (std::size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(AppSettings::match_key(keys[i]), i) << keys[i];
  for (std::string_view unknown : {"Language", "language ", " language", "language_", "", "langua",
                                   "webdav_last_sync_time", "zzz"}) {
    EXPECT_EQ(AppSettings::match_key(unknown), 152u) << '"' << unknown << '"';
  }
}

TEST(AppSettingsKeys, KindsAddUpToTheRecord) {
  std::map<SettingKind, int> counts;
  for (std::size_t i = 0; i < AppSettings::kKeyCount; ++i) ++counts[AppSettings::kind_of(i)];
  const std::map<SettingKind, int> expected = {
      {SettingKind::flag, 40},
      {SettingKind::text, 36},
      {SettingKind::optional_text, 28},
      {SettingKind::u32, 9},
      {SettingKind::optional_f32, 9},
      {SettingKind::u8, 6},
      {SettingKind::optional_u32, 6},
      {SettingKind::u16, 4},
      {SettingKind::u64, 2},
      {SettingKind::f32, 1},
      {SettingKind::optional_u16, 1},
      {SettingKind::choice, 7},
      {SettingKind::text_list, 1},
      {SettingKind::flag_map, 1},
      {SettingKind::toolbar, 1},
  };
  EXPECT_EQ(counts, expected);
  EXPECT_EQ(AppSettings::kind_of(14), SettingKind::f32);
  EXPECT_EQ(AppSettings::kind_of(56), SettingKind::optional_text);
  EXPECT_EQ(AppSettings::kind_of(58), SettingKind::optional_u16);
}

TEST(AppSettingsDefaults, EveryDefaultAsWritten) {
  const AppSettings settings;
  EXPECT_EQ(json::compact(settings.to_json()), json::compact(default_record_json()));
  EXPECT_EQ(settings.to_json_text(), json::compact(default_record_json()));
  EXPECT_EQ(settings, AppSettings::defaults());
  EXPECT_EQ(settings.selection_toolbar, SelectionToolbarSettings::defaults());

  // The stored form differs only in how the 32-bit float is written.
  Json stored = default_record_json();
  stored["chat_line_height"] = 1.7000000476837158;
  EXPECT_EQ(json::compact(settings.to_stored_json()), json::compact(stored));
  EXPECT_EQ(json::compact(settings.to_json()["chat_line_height"]), "1.7");
  EXPECT_EQ(json::compact(settings.to_stored_json()["chat_line_height"]), "1.7000000476837158");

  EXPECT_EQ(default_font_style(), "normal");
  EXPECT_EQ(default_agent_allowed_tools(), settings.agent_allowed_tools);
}

TEST(AppSettingsRead, RefusedValues) {
  static const struct {
    const char* input;
    const char* message;
  } cases[] = {
      {R"({"gateway_port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"gateway_port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"gateway_port":8080.5})", "invalid type: floating point `8080.5`, expected u16"},
      {R"({"gateway_port":8080.0})", "invalid type: floating point `8080.0`, expected u16"},
      {R"({"gateway_port":8e3})", "invalid type: floating point `8000.0`, expected u16"},
      {R"({"gateway_port":"8080"})", "invalid type: string \"8080\", expected u16"},
      {R"({"proxy_port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"font_size":256})", "invalid value: integer `256`, expected u8"},
      {R"({"font_size":14.0})", "invalid type: floating point `14.0`, expected u8"},
      {R"({"default_max_tokens":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"chat_stream_idle_timeout_secs":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"auto_start":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"auto_start":null})", "invalid type: null, expected a boolean"},
      {R"({"language":null})", "invalid type: null, expected a string"},
      {R"({"default_provider_id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"default_temperature":"0.7"})", "invalid type: string \"0.7\", expected f32"},
      {R"({"chat_line_height":null})", "invalid type: null, expected f32"},
      // Beyond the float range: refused rather than kept as an infinity.
      {R"({"chat_line_height":1e39})", "invalid value: floating point `1e39`, expected f32"},
      {R"({"default_top_p":-1e300})", "invalid value: floating point `-1e300`, expected f32"},
      {R"({"model_catalog_source":"Online"})",
       "unknown variant `Online`, expected `builtin` or `online`"},
      {R"({"default_context_strategy":"summary"})",
       "unknown variant `summary`, expected one of `smart_summary`, `raw_truncate`, `raw_strict`"},
      {R"({"settings_sidebar_density":"Standard"})",
       "unknown variant `Standard`, expected one of `compact`, `standard`, `spacious`"},
      {R"({"tray_icon_style":"mono"})", "unknown variant `mono`, expected `color` or `monochrome`"},
      {R"({"tray_icon_style":{"monochrome":true}})", "invalid type: boolean `true`, expected unit"},
      {R"({"settings_sidebar_density":{"standard":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"tray_icon_style":{}})", "invalid value: map, expected map with a single key"},
      {R"({"tray_icon_style":{"color":null,"monochrome":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"tray_icon_style":null})", "invalid type: null, expected string or map"},
      {R"({"multi_model_side_by_side_width_mode":1})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"titlebar_icon_visibility":{"chat":1}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"titlebar_icon_visibility":[]})", "invalid type: sequence, expected a map"},
      {R"({"titlebar_icon_visibility":null})", "invalid type: null, expected a map"},
      {R"({"agent_allowed_tools":["Read",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"agent_allowed_tools":null})", "invalid type: null, expected a sequence"},
      {R"({"selection_toolbar":null})",
       "invalid type: null, expected struct SelectionToolbarSettings"},
      // Only the first bad value, in member order, is reported.
      {R"({"font_size":300,"gateway_port":70000})", "invalid value: integer `300`, expected u8"},
      {R"({"language":"en","language":"de"})", "duplicate field `language`"},
      // The whole value.
      {R"("language")", "invalid type: string \"language\", expected struct AppSettings"},
      {"null", "invalid type: null, expected struct AppSettings"},
      {"7", "invalid type: integer `7`, expected struct AppSettings"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(AppSettings::from_json_map(parsed(c.input))), c.message) << c.input;
  }
}

TEST(AppSettingsRead, AcceptedValues) {
  auto read = AppSettings::from_json_map(parsed(R"({
    "Language": 5, "language ": null, "webdav_last_sync_time": [1],
    "language": "en-US",
    "default_provider_id": "",
    "default_model_id": null,
    "proxy_port": 0,
    "gateway_port": 65535,
    "chat_line_height": 2,
    "default_temperature": 1.7000000476837158,
    "default_top_p": 1.7,
    "default_frequency_penalty": -0.5,
    "chat_stream_first_packet_timeout_secs": 18446744073709551615,
    "tray_icon_style": {"monochrome": null},
    "model_catalog_source": "online",
    "agent_allowed_tools": [],
    "titlebar_icon_visibility": {"chat": false, "agent": true}
  })"));
  ASSERT_TRUE(read) << read.error().message;
  const AppSettings& s = *read;
  EXPECT_EQ(s.language, "en-US");
  EXPECT_EQ(s.default_provider_id, std::optional<std::string>(""));
  EXPECT_EQ(s.default_model_id, std::nullopt);
  EXPECT_EQ(s.proxy_port, std::optional<std::uint16_t>(0));
  EXPECT_EQ(s.gateway_port, 65535);
  EXPECT_EQ(s.chat_line_height, 2.0f);
  EXPECT_EQ(s.default_temperature, std::optional<float>(1.7f));
  EXPECT_EQ(s.default_top_p, std::optional<float>(1.7f));
  EXPECT_EQ(s.default_frequency_penalty, std::optional<float>(-0.5f));
  EXPECT_EQ(s.chat_stream_first_packet_timeout_secs, 18446744073709551615u);
  EXPECT_EQ(s.tray_icon_style, TrayIconStyle::monochrome);
  EXPECT_EQ(s.model_catalog_source, ModelCatalogSource::online);
  EXPECT_TRUE(s.agent_allowed_tools.empty());
  EXPECT_EQ(s.titlebar_icon_visibility,
            (std::map<std::string, bool>{{"agent", true}, {"chat", false}}));
  // Keys that did not occur keep their defaults.
  EXPECT_EQ(s.font_style, "normal");
  EXPECT_EQ(s.proxy_type, std::optional<std::string>("system"));

  // The toolbar is taken as it stands; upgrading it is the store's part.
  auto bare = AppSettings::from_json_map(parsed(R"({"selection_toolbar":{"tools":[]}})"));
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_TRUE(bare->selection_toolbar.tools.empty());

  // No known key at all: the default record.
  EXPECT_EQ(AppSettings::from_json_map(parsed("{}")), AppSettings());
  EXPECT_EQ(AppSettings::from_json_map(parsed(R"({"Language":"en","x":{}})")), AppSettings());
}

TEST(AppSettingsSequence, PositionalForm) {
  EXPECT_EQ(AppSettings::from_json_map(parsed("[]")), AppSettings());

  auto three = AppSettings::from_json_map(parsed(R"(["en","dark","#000000"])"));
  ASSERT_TRUE(three) << three.error().message;
  EXPECT_EQ(three->language, "en");
  EXPECT_EQ(three->theme_mode, "dark");
  EXPECT_EQ(three->primary_color, "#000000");
  EXPECT_EQ(three->font_style, "normal");
  EXPECT_EQ(three->chat_font_style, "normal");
  EXPECT_EQ(three->agent_allowed_tools.size(), 31u);

  // All 152 elements, taken from a written record in key order.
  AppSettings changed;
  changed.language = "de";
  changed.gateway_port = 9000;
  changed.model_test_prompt = "hello";
  changed.default_temperature = 0.25f;
  const Json written = changed.to_json();
  Json elements = Json::array();
  for (const auto& [key, value] : written.items()) elements.push_back(value);
  ASSERT_EQ(elements.size(), 152u);
  EXPECT_EQ(AppSettings::from_json_map(elements), changed);
  elements.push_back(true);
  EXPECT_EQ(outcome(AppSettings::from_json_map(elements)),
            "invalid length 153, expected fewer elements in array");
  // from_sequence alone leaves the extra element to its caller.
  EXPECT_EQ(AppSettings::from_sequence(elements), changed);
  // A bad element among the first 152 is reported before the length.
  elements[0] = 1;
  EXPECT_EQ(outcome(AppSettings::from_json_map(elements)),
            "invalid type: integer `1`, expected a string");

  const auto with_element = [](std::size_t index, Json value) {
    const Json record = AppSettings().to_json();
    Json out = Json::array();
    for (const auto& [key, member] : record.items()) out.push_back(member);
    out[index] = std::move(value);
    return AppSettings::from_json_map(out);
  };
  auto no_temperature = with_element(32, nullptr);
  ASSERT_TRUE(no_temperature);
  EXPECT_EQ(no_temperature->default_temperature, std::nullopt);
  EXPECT_EQ(outcome(with_element(0, nullptr)), "invalid type: null, expected a string");
  EXPECT_EQ(outcome(with_element(3, 300)), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(outcome(with_element(75, 65535)), "ok");
  EXPECT_EQ(outcome(with_element(75, 65536)), "invalid value: integer `65536`, expected u16");
}

TEST(AppSettingsWrite, BothFormsReadBackAsTheSameRecord) {
  AppSettings s;
  s.language = "123";
  s.font_family = "null";
  s.border_radius = 255;
  s.chat_line_height = 1.3f;
  s.default_temperature = 0.7f;
  s.title_summary_top_p = 1e-7f;
  s.compression_frequency_penalty = -2.0f;
  s.default_max_tokens = 4294967295u;
  s.proxy_type = std::nullopt;
  s.proxy_port = 1080;
  s.s3_prefix = "";
  s.chat_stream_idle_timeout_secs = 18446744073709551615u;
  s.settings_sidebar_density = SidebarDensity::spacious;
  s.default_context_strategy = ContextStrategy::smart_summary;
  s.model_catalog_source = ModelCatalogSource::online;
  s.tray_icon_style = TrayIconStyle::monochrome;
  s.multi_model_execution_mode = MultiModelExecutionMode::sequential;
  s.multi_model_popout_side_by_side_width_mode = SideBySideWidthMode::fit;
  s.agent_allowed_tools = {"Read", "Read", ""};
  s.titlebar_icon_visibility = {{"chat", false}, {"日本", true}};
  s.model_test_prompt = "say \"hi\"\n";
  ASSERT_FALSE(s.selection_toolbar.tools.empty());
  ASSERT_NE(s.selection_toolbar.tools[0].ai(), nullptr);
  s.selection_toolbar.tools[0].ai()->temperature = 0.7f;

  EXPECT_EQ(AppSettings::from_json_map(s.to_json()), s);
  EXPECT_EQ(AppSettings::from_json_map(s.to_stored_json()), s);
  // And through the text form, as the interface and the store hold it.
  EXPECT_EQ(AppSettings::from_json_map(parsed(json::compact(s.to_json()))), s);
  EXPECT_EQ(AppSettings::from_json_map(parsed(json::compact(s.to_stored_json()))), s);

  const Json shown = s.to_json();
  const Json stored = s.to_stored_json();
  EXPECT_EQ(json::compact(shown["default_temperature"]), "0.7");
  EXPECT_EQ(json::compact(stored["default_temperature"]), "0.699999988079071");
  EXPECT_EQ(json::compact(shown["default_context_strategy"]), "\"smart_summary\"");
  EXPECT_EQ(json::compact(shown["proxy_type"]), "null");
  EXPECT_EQ(json::compact(shown["titlebar_icon_visibility"]), R"({"chat":false,"日本":true})");
  EXPECT_NE(json::compact(shown["selection_toolbar"]).find("\"temperature\":0.7,"),
            std::string::npos);
  EXPECT_NE(json::compact(stored["selection_toolbar"]).find("\"temperature\":0.699999988079071,"),
            std::string::npos);
}

// get_settings writes its answer straight from the record: the same bytes as
// the tree, for every kind of value, escapes and bad UTF-8 included.
TEST(AppSettingsWrite, TextFormIsTheCompactTree) {
  AppSettings s;
  s.language = "caf\xc3\xa9 \"q\" \\ \x01\t";
  s.font_family = "bad \xff\xe4\xb8";
  s.chat_line_height = 1.3f;
  s.default_temperature = 0.7f;
  s.title_summary_top_p = 1e-7f;
  s.compression_temperature = std::numeric_limits<float>::infinity();
  s.compression_frequency_penalty = -2.0f;
  s.default_max_tokens = 4294967295u;
  s.proxy_type = std::nullopt;
  s.proxy_port = 1080;
  s.chat_stream_idle_timeout_secs = 18446744073709551615u;
  s.default_context_strategy = ContextStrategy::smart_summary;
  s.agent_allowed_tools = {};
  s.titlebar_icon_visibility = {{"chat", false}, {"\xe6\x97\xa5\xe6\x9c\xac", true}};
  s.selection_toolbar.translate_target_language = "ja";
  s.selection_toolbar.app_filter = {{"com.example", "Ex\"ample"}, {"", ""}};
  SelectionToolbarTool::CustomAi custom{"id-1", "Mine", "star", false, {}};
  custom.ai.prompt = "line\nnext {{text}}";
  custom.ai.temperature = 0.7f;
  custom.ai.max_tokens = 12;
  custom.ai.result_pinned_by_default = true;
  s.selection_toolbar.tools.push_back(SelectionToolbarTool{custom});

  const std::string text = s.to_json_text();
  EXPECT_EQ(text, json::compact(s.to_json()));
  EXPECT_NE(text.find(R"("compression_temperature":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("agent_allowed_tools":[],)"), std::string::npos);
  EXPECT_NE(
      text.find(
          R"("temperature":0.7,"top_p":null,"max_tokens":12,"result_pinned_by_default":true})"),
      std::string::npos);
  EXPECT_EQ(AppSettings::from_json_map(parsed(text))->selection_toolbar, s.selection_toolbar);
}

TEST(AppSettingsProxy, SettingsSideOfProxyResolution) {
  AppSettings s;
  s.proxy_address = "127.0.0.1";
  s.proxy_port = 7890;
  // "system" drops the address and port.
  auto resolved = resolve_proxy_config(std::nullopt, settings_proxy(s));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, (ProviderProxyConfig{"system", std::nullopt, std::nullopt}));

  s.proxy_type = "socks5";
  resolved = resolve_proxy_config(std::nullopt, settings_proxy(s));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, (ProviderProxyConfig{"socks5", "127.0.0.1", 7890}));

  s.proxy_type = std::nullopt;
  EXPECT_FALSE(resolve_proxy_config(std::nullopt, settings_proxy(s)));
}

}  // namespace
}  // namespace tarsk::core
