#pragma once

// The application settings record: every application-wide setting, 152 keys
// in a fixed declaration order. The key of a field is its member name; it is
// at once its JSON key, its row key in the `settings` table and the name the
// interface uses, and its position is the field's index.
//
// The keys, their value kinds and their defaults are listed once, as data, in
// app_settings.cpp; that table drives the default record, the key matcher, the
// readers of the keyed and positional JSON forms and the writer.
//
// Reading is strict: a value of the wrong JSON kind, an integer out of range
// or an unknown enumeration text fails the whole record with the reader's
// message ("invalid value: integer `70000`, expected u16"); missing keys take
// their defaults and unknown keys are skipped with their values unread.
//
//   auto settings = AppSettings::from_json_map(object);
//   if (!settings) return error(settings.error().message);
//   std::uint16_t port = settings->gateway_port;

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "core/types/settings/selection_toolbar.hpp"

namespace tarsk::core {

struct SettingsProxy;

// ---- Enumerations of the record ----
// Each value has one text form, a lower-case word compared byte for byte; the
// names arrays list them in declaration order, which is also the order in
// which a reader's "unknown variant" message lists them.

enum class SidebarDensity { compact, standard, spacious };
enum class ContextStrategy { smart_summary, raw_truncate, raw_strict };
enum class ModelCatalogSource { builtin, online };
enum class TrayIconStyle { color, monochrome };
enum class MultiModelExecutionMode { parallel, sequential };
enum class SideBySideWidthMode { fit, scroll };

inline constexpr std::array<std::string_view, 3> kSidebarDensityNames = {"compact", "standard",
                                                                         "spacious"};
inline constexpr std::array<std::string_view, 3> kContextStrategyNames = {
    "smart_summary", "raw_truncate", "raw_strict"};
inline constexpr std::array<std::string_view, 2> kModelCatalogSourceNames = {"builtin", "online"};
inline constexpr std::array<std::string_view, 2> kTrayIconStyleNames = {"color", "monochrome"};
inline constexpr std::array<std::string_view, 2> kMultiModelExecutionModeNames = {"parallel",
                                                                                  "sequential"};
inline constexpr std::array<std::string_view, 2> kSideBySideWidthModeNames = {"fit", "scroll"};

// The text form of a value.
constexpr std::string_view as_str(SidebarDensity v) {
  return kSidebarDensityNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view as_str(ContextStrategy v) {
  return kContextStrategyNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view as_str(ModelCatalogSource v) {
  return kModelCatalogSourceNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view as_str(TrayIconStyle v) {
  return kTrayIconStyleNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view as_str(MultiModelExecutionMode v) {
  return kMultiModelExecutionModeNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view as_str(SideBySideWidthMode v) {
  return kSideBySideWidthModeNames[static_cast<std::size_t>(v)];
}

// The field default of `font_style` and `chat_font_style`: "normal".
std::string default_font_style();
// The agent engine tool names the allowed-tools setting may name, in this
// order.
inline constexpr std::array<std::string_view, 31> AGENT_TOOL_NAMES = {"Read",
                                                                      "Write",
                                                                      "Edit",
                                                                      "Glob",
                                                                      "Grep",
                                                                      "NotebookEdit",
                                                                      "Bash",
                                                                      "LSP",
                                                                      "WebFetch",
                                                                      "WebSearch",
                                                                      "AskUserQuestion",
                                                                      "Skill",
                                                                      "ToolSearch",
                                                                      "TaskCreate",
                                                                      "TaskGet",
                                                                      "TaskList",
                                                                      "TaskUpdate",
                                                                      "TaskStop",
                                                                      "TaskOutput",
                                                                      "TodoWrite",
                                                                      "SendMessage",
                                                                      "TeamCreate",
                                                                      "TeamDelete",
                                                                      "EnterPlanMode",
                                                                      "ExitPlanMode",
                                                                      "EnterWorktree",
                                                                      "ExitWorktree",
                                                                      "CronCreate",
                                                                      "CronDelete",
                                                                      "CronList",
                                                                      "Config"};

// The field default of `agent_allowed_tools`: AGENT_TOOL_NAMES.
std::vector<std::string> default_agent_allowed_tools();

// The value kind of a settings key: which JSON values its reader accepts and
// how the store keeps it (see settings_store.hpp).
enum class SettingKind {
  text,           // a string
  optional_text,  // null or a string
  flag,           // true or false
  u8,
  u16,
  optional_u16,
  u32,
  optional_u32,
  u64,
  f32,  // any number within the 32-bit float range
  optional_f32,
  choice,     // an enumeration, by its text form
  text_list,  // an array of strings
  flag_map,   // an object whose values are booleans
  toolbar,    // SelectionToolbarSettings
};

struct AppSettings {
  static constexpr std::size_t kKeyCount = 152;

  // Start-up, appearance and fonts (0-29).
  std::string language;
  std::string theme_mode;
  std::string primary_color;
  std::uint8_t border_radius;
  bool auto_start;
  bool show_on_start;
  bool minimize_to_tray;
  std::uint8_t font_size;
  SidebarDensity settings_sidebar_density;
  std::uint16_t font_weight;
  std::string font_family;  // empty: the system default
  std::string font_style;
  std::string code_font_family;
  std::uint8_t chat_font_size;
  float chat_line_height;
  std::string chat_font_family;
  std::uint16_t chat_font_weight;
  std::string chat_font_style;
  std::uint8_t chat_input_actions_scale;  // percent
  std::string bubble_style;
  std::string chat_user_message_area_style;
  std::string chat_user_message_area_light_color;
  std::string chat_user_message_area_dark_color;
  std::uint8_t chat_user_message_area_border_width;
  std::string chat_ai_message_area_style;
  std::string chat_ai_message_area_light_color;
  std::string chat_ai_message_area_dark_color;
  std::uint8_t chat_ai_message_area_border_width;
  std::string code_theme;
  std::string code_theme_light;

  // Default model and sampling values of new conversations (30-37).
  std::optional<std::string> default_provider_id;
  std::optional<std::string> default_model_id;
  std::optional<float> default_temperature;
  std::optional<std::uint32_t> default_max_tokens;
  std::optional<float> default_top_p;
  std::optional<float> default_frequency_penalty;
  std::optional<std::uint32_t> default_context_count;
  ContextStrategy default_context_strategy;

  // Title generation (38-46).
  bool auto_generate_title;
  std::optional<std::string> title_summary_provider_id;
  std::optional<std::string> title_summary_model_id;
  std::optional<float> title_summary_temperature;
  std::optional<std::uint32_t> title_summary_max_tokens;
  std::optional<float> title_summary_top_p;
  std::optional<float> title_summary_frequency_penalty;
  std::optional<std::uint32_t> title_summary_context_count;
  std::optional<std::string> title_summary_prompt;

  // Context compression (47-54).
  std::optional<std::string> compression_provider_id;
  std::optional<std::string> compression_model_id;
  std::optional<float> compression_temperature;
  std::optional<std::uint32_t> compression_max_tokens;
  std::optional<float> compression_top_p;
  std::optional<float> compression_frequency_penalty;
  std::optional<std::string> compression_prompt;
  std::optional<std::uint32_t> default_compression_keep_last_n;

  // Model catalogue and proxy (55-58).
  ModelCatalogSource model_catalog_source;
  std::optional<std::string> proxy_type;  // "none", "system" or a proxy kind
  std::optional<std::string> proxy_address;
  std::optional<std::uint16_t> proxy_port;

  // Keyboard shortcuts, accelerator texts (59-72).
  std::string global_shortcut;
  std::string shortcut_toggle_current_window;
  std::string shortcut_toggle_all_windows;
  std::string shortcut_close_window;
  std::string shortcut_new_conversation;
  std::string shortcut_send_message;
  std::string shortcut_open_settings;
  std::string shortcut_toggle_model_selector;
  std::string shortcut_toggle_chat_sidebar;
  std::string shortcut_fill_last_message;
  std::string shortcut_clear_context;
  std::string shortcut_clear_conversation_messages;
  std::string shortcut_toggle_gateway;
  std::string shortcut_toggle_mode;

  // Local API gateway and its TLS (73-82).
  bool gateway_auto_start;
  std::string gateway_listen_address;
  std::uint16_t gateway_port;
  bool gateway_ssl_enabled;
  std::string gateway_ssl_mode;
  std::optional<std::string> gateway_ssl_cert_path;  // a path setting
  std::optional<std::string> gateway_ssl_key_path;   // a path setting
  std::uint16_t gateway_ssl_port;
  bool gateway_force_ssl;
  bool gateway_auto_model_routing;

  // Window, tray, shortcut registration and notifications (83-99).
  bool always_on_top;
  bool tray_enabled;
  TrayIconStyle tray_icon_style;
  std::optional<std::string> tray_icon_file_id;  // written by the tray icon commands
  bool use_tray_icon_as_app_icon;                // written by the tray icon commands
  bool global_shortcuts_enabled;
  bool shortcut_registration_logs_enabled;
  bool shortcut_trigger_toast_enabled;
  bool notifications_enabled;
  bool mini_window_enabled;
  bool start_minimized;
  bool close_to_tray;
  bool release_webview_on_tray;
  bool confirm_on_quit;
  bool notify_backup;
  bool notify_import;
  bool notify_errors;

  // Local backups (100-103).
  std::optional<std::string> backup_dir;  // a path setting
  bool auto_backup_enabled;
  std::uint32_t auto_backup_interval_hours;
  std::uint32_t auto_backup_max_count;

  // WebDAV backups (104-111); the password is kept in a row of its own.
  std::optional<std::string> webdav_host;
  std::optional<std::string> webdav_username;
  std::optional<std::string> webdav_path;
  bool webdav_accept_invalid_certs;
  bool webdav_sync_enabled;
  std::uint32_t webdav_sync_interval_minutes;
  std::uint32_t webdav_max_remote_backups;
  bool webdav_include_documents;

  // S3 backups (112-121).
  std::optional<std::string> s3_bucket;
  std::optional<std::string> s3_region;
  std::optional<std::string> s3_endpoint;
  std::optional<std::string> s3_prefix;
  bool s3_force_path_style;
  bool s3_use_default_credentials;
  bool s3_sync_enabled;
  std::uint32_t s3_sync_interval_minutes;
  std::uint32_t s3_max_remote_backups;
  bool s3_include_documents;

  // Last conversation, documents root, updates and system prompt (122-126).
  std::optional<std::string> last_selected_conversation_id;
  std::optional<std::string> documents_root_override;
  bool auto_check_update;
  std::uint32_t update_check_interval;  // minutes
  std::optional<std::string> default_system_prompt;

  // Chat view, streaming and tools (127-136).
  bool chat_minimap_enabled;
  std::string chat_minimap_style;
  bool chat_sidebar_collapsed;
  bool inherit_conversation_preferences_on_create;
  bool conversation_tabs_enabled;
  std::uint64_t chat_stream_first_packet_timeout_secs;
  std::uint64_t chat_stream_idle_timeout_secs;
  std::uint32_t mcp_tool_loop_max_iterations;
  bool document_attachment_reading_enabled;
  bool show_image_models_in_model_selector;

  // Multi-model runs (137-141).
  std::string multi_model_display_mode;
  MultiModelExecutionMode multi_model_execution_mode;
  std::uint32_t multi_model_sequential_interval_seconds;
  SideBySideWidthMode multi_model_side_by_side_width_mode;         // written by its own command
  SideBySideWidthMode multi_model_popout_side_by_side_width_mode;  // written by its own command

  // Rendering and agent (142-148).
  bool render_user_markdown;
  std::optional<std::string> agent_workspace_root;  // a path setting
  std::string agent_workspace_name_strategy;
  std::optional<std::string> agent_workspace_datetime_format;
  std::optional<std::string> agent_bash_path;
  bool agent_allowed_tools_enabled;
  std::vector<std::string> agent_allowed_tools;

  // Selection toolbar, title bar and model test (149-151).
  SelectionToolbarSettings selection_toolbar;
  std::map<std::string, bool> titlebar_icon_visibility;
  std::optional<std::string> model_test_prompt;

  // The default record: every field set to its default.
  AppSettings();
  static AppSettings defaults() { return AppSettings(); }

  // The keys in declaration order.
  static const std::array<std::string_view, kKeyCount>& keys();
  // The index of the key equal to `key` byte for byte (no case folding, no
  // trimming), or kKeyCount when there is none.
  static std::size_t match_key(std::string_view key);
  // The value kind of the key with that index (index < kKeyCount).
  static SettingKind kind_of(std::size_t index);

  // Reads the record from one JSON value: an object in the keyed form, an
  // array in the positional form (more than 152 elements: "invalid length n,
  // expected fewer elements in array"); anything else is "invalid type: …,
  // expected struct AppSettings". The first value that cannot be read fails
  // the whole read with that value's message. `selection_toolbar` is taken
  // as the value holds it, without the upgrade that a load applies.
  static base::json::ReadResult<AppSettings> from_json_map(const base::json::Json& value);
  // Reads the elements of an array as the fields in declaration order, at
  // most 152 of them; fields without an element keep their defaults. Does not
  // look at elements beyond the 152nd.
  static base::json::ReadResult<AppSettings> from_sequence(const base::json::Json& array);

  // The record as the interface receives it: an object of all 152 keys in
  // declaration order, absent values as null, 32-bit floats in their
  // shortest form (chat_line_height 1.7).
  base::json::Json to_json() const;
  // The same object as the store keeps it: 32-bit floats as the double equal
  // to the float (chat_line_height 1.7000000476837158). Both forms read back
  // as the same record.
  base::json::Json to_stored_json() const;
  // The compact text of to_json(), written straight from the record.
  std::string to_json_text() const;

  bool operator==(const AppSettings&) const = default;
};

// The settings' side of proxy resolution (`resolve_proxy_config`).
SettingsProxy settings_proxy(const AppSettings& settings);

}  // namespace tarsk::core
