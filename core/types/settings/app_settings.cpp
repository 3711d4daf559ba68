/*
 * Keeps one compile-time table of application settings and derives from it the defaults, the key
 * lookup, the JSON reading and the JSON writing. Each table entry ties an index to a field and its
 * default, and the arrays of keys, kinds and per-field functions built from the entries share that
 * index. A settings object starts from its defaults, reading overwrites the fields found in the
 * input, and writing walks the table in index order. The index is therefore also a value's
 * position in array input and its key's place in the output. The tables are constants, so no call
 * depends on an earlier one.
 */
#include "core/types/settings/app_settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "base/json/read.hpp"
#include "base/json/writer.hpp"
#include "base/result.hpp"
#include "core/proxy.hpp"

namespace tarsk::core {

// Two table entries point at this function, font_style and chat_font_style, so a change here moves
// both defaults.
std::string default_font_style() { return "normal"; }

// Builds new strings on each call, so one settings object's list can be edited without touching
// another's. A name added to AGENT_TOOL_NAMES joins the default without a change here.
std::vector<std::string> default_agent_allowed_tools() {
  return {AGENT_TOOL_NAMES.begin(), AGENT_TOOL_NAMES.end()};
}

namespace {

namespace json = base::json;
using json::Json;
using json::ReadResult;

// ---- Value kinds, decided by the field's type ----

template <typename T>
struct is_optional : std::false_type {};
// Lets read_value and write_value deal with null once, then call themselves with the contained
// type.
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// Declared without a body, so an enum that has no specialisation has no names member, fails
// SettingEnum and stops the build in kind_for. A new enum setting needs its specialisation here,
// ahead of the table that uses it.
template <typename E>
struct EnumNames;
template <>
struct EnumNames<SidebarDensity> {
  static constexpr const auto& names = kSidebarDensityNames;
};
template <>
struct EnumNames<ContextStrategy> {
  static constexpr const auto& names = kContextStrategyNames;
};
template <>
struct EnumNames<ModelCatalogSource> {
  static constexpr const auto& names = kModelCatalogSourceNames;
};
template <>
struct EnumNames<TrayIconStyle> {
  static constexpr const auto& names = kTrayIconStyleNames;
};
template <>
struct EnumNames<MultiModelExecutionMode> {
  static constexpr const auto& names = kMultiModelExecutionModeNames;
};
template <>
struct EnumNames<SideBySideWidthMode> {
  static constexpr const auto& names = kSideBySideWidthModeNames;
};

template <typename T>
concept SettingEnum = requires {
  EnumNames<T>::names;
};

using FlagMap = std::map<std::string, bool>;
using TextList = std::vector<std::string>;

// Maps the exact type of a field to its kind at compile time. Optionals have kinds of their own,
// so std::optional<std::uint16_t> gives optional_u16, whereas the value functions below unwrap
// them. A new plain field type needs a branch here and in both read_value and write_value. The
// last static_assert depends on T, so it fires only when an unlisted type gets that far.
template <typename T>
constexpr SettingKind kind_for() {
  if constexpr (std::is_same_v<T, std::string>)
    return SettingKind::text;
  else if constexpr (std::is_same_v<T, std::optional<std::string>>)
    return SettingKind::optional_text;
  else if constexpr (std::is_same_v<T, bool>)
    return SettingKind::flag;
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return SettingKind::u8;
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return SettingKind::u16;
  else if constexpr (std::is_same_v<T, std::optional<std::uint16_t>>)
    return SettingKind::optional_u16;
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return SettingKind::u32;
  else if constexpr (std::is_same_v<T, std::optional<std::uint32_t>>)
    return SettingKind::optional_u32;
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return SettingKind::u64;
  else if constexpr (std::is_same_v<T, float>)
    return SettingKind::f32;
  else if constexpr (std::is_same_v<T, std::optional<float>>)
    return SettingKind::optional_f32;
  else if constexpr (SettingEnum<T>)
    return SettingKind::choice;
  else if constexpr (std::is_same_v<T, TextList>)
    return SettingKind::text_list;
  else if constexpr (std::is_same_v<T, FlagMap>)
    return SettingKind::flag_map;
  else if constexpr (std::is_same_v<T, SelectionToolbarSettings>)
    return SettingKind::toolbar;
  else
    static_assert(!sizeof(T), "no settings kind for this type");
}

// Only produces the value or the error; storing it is left to read_member. That keeps a refused
// value away from the settings object.
template <typename T>
ReadResult<T> read_value(const Json& value) {
  if constexpr (is_optional<T>::value) {
    // The reader handed over is this same template for the contained type, so an optional number
    // obeys the same type rules as a plain one.
    return json::read_or_null(value, read_value<typename T::value_type>);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json::read_string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return json::read_bool(value);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return json::read_u8(value);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return json::read_u16(value);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return json::read_u32(value);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return json::read_u64(value);
  } else if constexpr (std::is_same_v<T, float>) {
    return json::read_f32(value);
  } else if constexpr (SettingEnum<T>) {
    return json::read_enum<T>(value, EnumNames<T>::names);
  } else if constexpr (std::is_same_v<T, TextList>) {
    return json::read_string_list(value);
  } else if constexpr (std::is_same_v<T, FlagMap>) {
    return json::read_flag_map(value);
  } else {
    // Whatever is left must be the toolbar, so a type without a branch of its own stops the build
    // here.
    static_assert(std::is_same_v<T, SelectionToolbarSettings>);
    // As the value holds it; the store upgrades a loaded record itself.
    return SelectionToolbarSettings::read_json(value);
  }
}

// How 32-bit floats are written: the interface gets the shortest decimal
// of the float (1.7), the store the double equal to it (1.7000000476837158).
enum class FloatForm { shortest, exact };

// The writer type is a template parameter, so the tree and the text output follow the same rules
// for each kind of value.
template <typename Writer, typename T>
void write_value(Writer& out, const T& value, FloatForm form) {
  if constexpr (is_optional<T>::value) {
    // An empty optional is still written, as null, so the key never ends up without a value.
    if (!value) return out.null();
    write_value(out, *value, form);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    // std::is_unsigned_v<bool> is true, so bool has to be caught before the unsigned branch below;
    // otherwise a flag would go out through the number writer.
    out.boolean(value);
  } else if constexpr (std::is_same_v<T, float>) {
    // JSON has no form for infinity or NaN, so both go out as null, whichever float form was asked
    // for.
    if (!std::isfinite(value)) return out.null();
    // Widening a float to double loses nothing, so the exact form narrows back to the very same
    // float.
    out.number_float(form == FloatForm::shortest ? json::f32_as_double(value)
                                                 : static_cast<double>(value));
  } else if constexpr (std::is_unsigned_v<T>) {
    out.number_unsigned(value);
  } else if constexpr (SettingEnum<T>) {
    // Reading uses the name table in EnumNames while writing uses as_str. The two must agree on
    // each name for a value to survive being written and read back.
    out.string(as_str(value));
  } else if constexpr (std::is_same_v<T, TextList>) {
    out.begin_array();
    for (const auto& text : value) out.string(text);
    out.end_array();
  } else if constexpr (std::is_same_v<T, FlagMap>) {
    out.begin_object();
    // The map is ordered, so entries go out sorted by key whatever order they were added in. Their
    // keys are data and not table names, so they go through key() and not plain_key().
    for (const auto& [key, flag] : value) {
      out.key(key);
      out.boolean(flag);
    }
    out.end_object();
  } else {
    static_assert(std::is_same_v<T, SelectionToolbarSettings>);
    // The toolbar writes itself and takes the float form as a flag, true for the exact form.
    value.write_json(out, form == FloatForm::exact);
  }
}

// ---- The table of keys ----

// The default of a value that starts empty.
struct Empty {};
// Stands for T{} in the table, so an entry can ask for an empty value without naming the field's
// type.
constexpr Empty kEmpty{};

// One key: its text, the field that holds it and its default, which is a
// value, a function that makes it, or kEmpty.
template <typename T, typename D>
struct Setting {
  using value_type = T;
  // Set from a string literal by the SETTING macro, so the view stays valid for the whole run.
  std::string_view key;
  T AppSettings::*member;
  D fallback;
};

// Deduces the field type from the member pointer and the default's type from the argument, so an
// entry spells out neither. A string literal arrives as const char* and &default_font_style as a
// function pointer.
template <typename T, typename D>
constexpr Setting<T, D> setting(std::string_view key, T AppSettings::*member, D fallback) {
  return {key, member, fallback};
}

// Resolves the three forms of default at compile time. std::nullopt is neither Empty nor callable,
// so it takes the last branch and gives an empty optional.
template <typename T, typename D>
void set_default(T& out, const D& fallback) {
  if constexpr (std::is_same_v<D, Empty>) {
    out = T{};
  } else if constexpr (std::is_invocable_v<const D&>) {
    // The function runs on each reset, so each settings object gets a value of its own.
    out = fallback();
  } else {
    // This is an explicit conversion: "system" becomes a std::string and the int 8 the field's own
    // number type. It does not check the range, so a number in the table has to fit its field.
    out = T(fallback);
  }
}

// kSetting<I>: the key with index I, its field and its default; the key text
// is the field's name and the value kind follows from the field's type. An
// index left out, or given twice, does not compile. (One variable per key
// rather than one tuple of all 152: the tuple compiles several times slower.)
template <std::size_t I>
constexpr auto kSetting = nullptr;

// One token gives both the key text and the member pointer, so they cannot drift apart. Renaming a
// field therefore renames its JSON key, and a record written under the old name no longer matches
// it. Inserting an entry in the middle shifts the later indexes and with them the meaning of the
// positions in array input.
#define SETTING(index, name, fallback) \
  template <>                          \
  constexpr auto kSetting<index> = setting(#name, &AppSettings::name, fallback);

// Start-up, appearance and fonts (0-29).
SETTING(0, language, "zh-CN")
SETTING(1, theme_mode, "system")
SETTING(2, primary_color, "#17A93D")
SETTING(3, border_radius, 8)
SETTING(4, auto_start, false)
SETTING(5, show_on_start, true)
SETTING(6, minimize_to_tray, true)
SETTING(7, font_size, 14)
SETTING(8, settings_sidebar_density, SidebarDensity::standard)
SETTING(9, font_weight, 400)
SETTING(10, font_family, "")
SETTING(11, font_style, &default_font_style)
SETTING(12, code_font_family, "")
SETTING(13, chat_font_size, 15)
SETTING(14, chat_line_height, 1.7f)
SETTING(15, chat_font_family, "")
SETTING(16, chat_font_weight, 400)
SETTING(17, chat_font_style, &default_font_style)
SETTING(18, chat_input_actions_scale, 100)
SETTING(19, bubble_style, "minimal")
SETTING(20, chat_user_message_area_style, "none")
SETTING(21, chat_user_message_area_light_color, "rgba(0, 0, 0, 0)")
SETTING(22, chat_user_message_area_dark_color, "rgba(0, 0, 0, 0)")
SETTING(23, chat_user_message_area_border_width, 1)
SETTING(24, chat_ai_message_area_style, "none")
SETTING(25, chat_ai_message_area_light_color, "#f5f5f5")
SETTING(26, chat_ai_message_area_dark_color, "rgba(255, 255, 255, 0.06)")
SETTING(27, chat_ai_message_area_border_width, 1)
SETTING(28, code_theme, "poimandres")
SETTING(29, code_theme_light, "github-light")
// Default model and sampling values of new conversations (30-37).
SETTING(30, default_provider_id, std::nullopt)
SETTING(31, default_model_id, std::nullopt)
SETTING(32, default_temperature, std::nullopt)
SETTING(33, default_max_tokens, std::nullopt)
SETTING(34, default_top_p, std::nullopt)
SETTING(35, default_frequency_penalty, std::nullopt)
SETTING(36, default_context_count, std::nullopt)
SETTING(37, default_context_strategy, ContextStrategy::raw_truncate)
// Title generation (38-46).
SETTING(38, auto_generate_title, true)
SETTING(39, title_summary_provider_id, std::nullopt)
SETTING(40, title_summary_model_id, std::nullopt)
SETTING(41, title_summary_temperature, std::nullopt)
SETTING(42, title_summary_max_tokens, std::nullopt)
SETTING(43, title_summary_top_p, std::nullopt)
SETTING(44, title_summary_frequency_penalty, std::nullopt)
SETTING(45, title_summary_context_count, std::nullopt)
SETTING(46, title_summary_prompt, std::nullopt)
// Context compression (47-54).
SETTING(47, compression_provider_id, std::nullopt)
SETTING(48, compression_model_id, std::nullopt)
SETTING(49, compression_temperature, std::nullopt)
SETTING(50, compression_max_tokens, std::nullopt)
SETTING(51, compression_top_p, std::nullopt)
SETTING(52, compression_frequency_penalty, std::nullopt)
SETTING(53, compression_prompt, std::nullopt)
SETTING(54, default_compression_keep_last_n, std::nullopt)
// Model catalogue and proxy (55-58).
SETTING(55, model_catalog_source, ModelCatalogSource::builtin)
SETTING(56, proxy_type, "system")
SETTING(57, proxy_address, std::nullopt)
SETTING(58, proxy_port, std::nullopt)
// Keyboard shortcuts (59-72).
SETTING(59, global_shortcut, "CommandOrControl+Shift+A")
SETTING(60, shortcut_toggle_current_window, "CommandOrControl+Shift+A")
SETTING(61, shortcut_toggle_all_windows, "CommandOrControl+Shift+Alt+A")
SETTING(62, shortcut_close_window, "CommandOrControl+Shift+W")
SETTING(63, shortcut_new_conversation, "CommandOrControl+N")
SETTING(64, shortcut_send_message, "Enter")
SETTING(65, shortcut_open_settings, "CommandOrControl+Comma")
SETTING(66, shortcut_toggle_model_selector, "CommandOrControl+Shift+M")
SETTING(67, shortcut_toggle_chat_sidebar, "CommandOrControl+L")
SETTING(68, shortcut_fill_last_message, "CommandOrControl+Shift+ArrowUp")
SETTING(69, shortcut_clear_context, "CommandOrControl+Shift+K")
SETTING(70, shortcut_clear_conversation_messages, "CommandOrControl+Shift+Backspace")
SETTING(71, shortcut_toggle_gateway, "CommandOrControl+Shift+G")
SETTING(72, shortcut_toggle_mode, "Shift+Tab")
// Local API gateway and its TLS (73-82).
SETTING(73, gateway_auto_start, false)
SETTING(74, gateway_listen_address, "127.0.0.1")
SETTING(75, gateway_port, 8080)
SETTING(76, gateway_ssl_enabled, false)
SETTING(77, gateway_ssl_mode, "upload")
SETTING(78, gateway_ssl_cert_path, std::nullopt)
SETTING(79, gateway_ssl_key_path, std::nullopt)
SETTING(80, gateway_ssl_port, 8443)
SETTING(81, gateway_force_ssl, false)
SETTING(82, gateway_auto_model_routing, false)
// Window, tray, shortcut registration and notifications (83-99).
SETTING(83, always_on_top, false)
SETTING(84, tray_enabled, true)
SETTING(85, tray_icon_style, TrayIconStyle::color)
SETTING(86, tray_icon_file_id, std::nullopt)
SETTING(87, use_tray_icon_as_app_icon, false)
SETTING(88, global_shortcuts_enabled, true)
SETTING(89, shortcut_registration_logs_enabled, false)
SETTING(90, shortcut_trigger_toast_enabled, false)
SETTING(91, notifications_enabled, true)
SETTING(92, mini_window_enabled, false)
SETTING(93, start_minimized, false)
SETTING(94, close_to_tray, true)
SETTING(95, release_webview_on_tray, false)
SETTING(96, confirm_on_quit, true)
SETTING(97, notify_backup, true)
SETTING(98, notify_import, true)
SETTING(99, notify_errors, true)
// Local backups (100-103).
SETTING(100, backup_dir, std::nullopt)
SETTING(101, auto_backup_enabled, false)
SETTING(102, auto_backup_interval_hours, 24)
SETTING(103, auto_backup_max_count, 10)
// WebDAV backups (104-111).
SETTING(104, webdav_host, std::nullopt)
SETTING(105, webdav_username, std::nullopt)
SETTING(106, webdav_path, std::nullopt)
SETTING(107, webdav_accept_invalid_certs, false)
SETTING(108, webdav_sync_enabled, false)
SETTING(109, webdav_sync_interval_minutes, 60)
SETTING(110, webdav_max_remote_backups, 10)
SETTING(111, webdav_include_documents, false)
// S3 backups (112-121).
SETTING(112, s3_bucket, std::nullopt)
SETTING(113, s3_region, "us-east-1")
SETTING(114, s3_endpoint, std::nullopt)
SETTING(115, s3_prefix, "tarsk/")
SETTING(116, s3_force_path_style, false)
SETTING(117, s3_use_default_credentials, false)
SETTING(118, s3_sync_enabled, false)
SETTING(119, s3_sync_interval_minutes, 60)
SETTING(120, s3_max_remote_backups, 10)
SETTING(121, s3_include_documents, false)
// Last conversation, documents root, updates and system prompt (122-126).
SETTING(122, last_selected_conversation_id, std::nullopt)
SETTING(123, documents_root_override, std::nullopt)
SETTING(124, auto_check_update, true)
SETTING(125, update_check_interval, 60)
SETTING(126, default_system_prompt, std::nullopt)
// Chat view, streaming and tools (127-136).
SETTING(127, chat_minimap_enabled, false)
SETTING(128, chat_minimap_style, "faq")
SETTING(129, chat_sidebar_collapsed, false)
SETTING(130, inherit_conversation_preferences_on_create, true)
SETTING(131, conversation_tabs_enabled, false)
SETTING(132, chat_stream_first_packet_timeout_secs, 180)
SETTING(133, chat_stream_idle_timeout_secs, 90)
SETTING(134, mcp_tool_loop_max_iterations, 100)
SETTING(135, document_attachment_reading_enabled, false)
SETTING(136, show_image_models_in_model_selector, false)
// Multi-model runs (137-141).
SETTING(137, multi_model_display_mode, "tabs")
SETTING(138, multi_model_execution_mode, MultiModelExecutionMode::parallel)
SETTING(139, multi_model_sequential_interval_seconds, 3)
SETTING(140, multi_model_side_by_side_width_mode, SideBySideWidthMode::scroll)
SETTING(141, multi_model_popout_side_by_side_width_mode, SideBySideWidthMode::scroll)
// Rendering and agent (142-148).
SETTING(142, render_user_markdown, false)
SETTING(143, agent_workspace_root, std::nullopt)
SETTING(144, agent_workspace_name_strategy, "uuid")
SETTING(145, agent_workspace_datetime_format, "YYYY-MM-DD-HH-mm-ss")
SETTING(146, agent_bash_path, std::nullopt)
SETTING(147, agent_allowed_tools_enabled, false)
SETTING(148, agent_allowed_tools, &default_agent_allowed_tools)
// Selection toolbar, title bar and model test (149-151).
SETTING(149, selection_toolbar, &SelectionToolbarSettings::defaults)
SETTING(150, titlebar_icon_visibility, kEmpty)
SETTING(151, model_test_prompt, std::nullopt)

#undef SETTING

template <std::size_t I>
using value_type_at = typename std::remove_cvref_t<decltype(kSetting<I>)>::value_type;

// Expands to one key per index, in index order. An index without an entry falls back to the
// nullptr primary template, which has no key member, and that is what stops the build.
template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> setting_keys(std::index_sequence<I...>) {
  return {kSetting<I>.key...};
}

// Uses just the field types, so changing a field's type in AppSettings changes its reported kind
// without touching the table.
template <std::size_t... I>
constexpr std::array<SettingKind, sizeof...(I)> setting_kinds(std::index_sequence<I...>) {
  return {kind_for<value_type_at<I>>()...};
}

// The indexes run from 0 to kKeyCount - 1. An entry numbered kKeyCount or higher would compile but
// reach none of these arrays, so the count has to grow with the table.
constexpr auto kKeys = setting_keys(std::make_index_sequence<AppSettings::kKeyCount>{});
constexpr auto kKinds = setting_kinds(std::make_index_sequence<AppSettings::kKeyCount>{});

// The keys in byte order with their indexes, for the key matcher.
constexpr auto kSortedKeys = [] {
  std::array<std::pair<std::string_view, std::size_t>, AppSettings::kKeyCount> sorted{};
  // The table index travels with its key, because sorting loses the original position and
  // match_key has to return it.
  for (std::size_t i = 0; i < kKeys.size(); ++i) sorted[i] = {kKeys[i], i};
  // Pairs compare by key first, so this order agrees with the search in match_key, which looks at
  // the key alone.
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}();

// Sorting puts equal keys side by side, so comparing neighbours is enough. A repeat arises when
// one field is listed under two different indexes, which the table itself would accept.
constexpr bool keys_are_unique() {
  for (std::size_t i = 1; i < kSortedKeys.size(); ++i) {
    if (kSortedKeys[i - 1].first == kSortedKeys[i].first) return false;
  }
  return true;
}
static_assert(keys_are_unique(), "a settings key is listed twice");

// What is done to the field with index I: one function per field and
// operation, gathered into one array indexed by the key's index.
template <std::size_t I>
void reset_member(AppSettings& settings) {
  set_default(settings.*(kSetting<I>.member), kSetting<I>.fallback);
}

template <std::size_t I>
ReadResult<void> read_member(AppSettings& settings, const Json& value) {
  // TRY returns the error before the assignment happens, so a refused value leaves the field as it
  // was.
  settings.*(kSetting<I>.member) = TRY(read_value<value_type_at<I>>(value));
  return {};
}

template <std::size_t I, typename Writer>
void write_member(Writer& out, const AppSettings& settings, FloatForm form) {
  write_value(out, settings.*(kSetting<I>.member), form);
}

// Turns the per-field templates into plain function pointers, so code that has only a run-time
// index can work on a field whose type it does not know. A pointer cannot refer to a whole
// template, hence one write entry for each writer type.
struct MemberOps {
  void (*reset)(AppSettings&);
  ReadResult<void> (*read)(AppSettings&, const Json&);
  void (*write_tree)(json::JsonTreeWriter&, const AppSettings&, FloatForm);
  void (*write_text)(json::JsonTextWriter&, const AppSettings&, FloatForm);
};

template <std::size_t... I>
constexpr std::array<MemberOps, sizeof...(I)> member_ops(std::index_sequence<I...>) {
  return {MemberOps{&reset_member<I>, &read_member<I>, &write_member<I, json::JsonTreeWriter>,
                    &write_member<I, json::JsonTextWriter>}...};
}

// Shares its indexes with kKeys and kKinds: element 1 of each belongs to theme_mode.
constexpr auto kOps = member_ops(std::make_index_sequence<AppSettings::kKeyCount>{});

// Only the names are filled in here; the rest of each Field keeps its default.
constexpr auto kFields = [] {
  std::array<json::Field, AppSettings::kKeyCount> fields{};
  for (std::size_t i = 0; i < kKeys.size(); ++i) fields[i].name = kKeys[i];
  return fields;
}();

// Positional reading is off because from_json_map handles arrays before it uses this shape.
// match_key supplies table indexes, the same numbers that the reading callback uses with kOps.
constexpr json::RecordShape kShape{"AppSettings", kFields, /*positional=*/false,
                                   &AppSettings::match_key};

// The keys are field names: nothing in them needs escaping.
constexpr bool keys_are_plain() {
  // This is what allows write_record to use plain_key. A field name with a capital letter would
  // stop the build, although it would need no escaping.
  for (std::string_view key : kKeys) {
    for (char c : key) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
  }
  return true;
}
static_assert(keys_are_plain(), "a settings key needs escaping");

// Write selects one of the two write members of MemberOps and has to fit the type of out. It is
// fixed at compile time, while the field is chosen at run time by the loop index.
template <auto Write, typename Writer>
void write_record(Writer& out, const AppSettings& settings, FloatForm form) {
  out.begin_object();
  // Goes through the whole table on each call, so the output has the same keys in the same order
  // whatever the settings hold.
  for (std::size_t i = 0; i < AppSettings::kKeyCount; ++i) {
    out.plain_key(kKeys[i]);
    (kOps[i].*Write)(out, settings, form);
  }
  out.end_object();
}

// Room for the whole answer of the default settings and then some, so that
// writing it never grows the text.
constexpr std::size_t kAnswerCapacity = 16 * 1024;

}  // namespace

// Fills the fields from the table, so an initialiser written on a listed field would be
// overwritten. Both readers build on this, since a key missing from their input keeps its default.
AppSettings::AppSettings() {
  for (const MemberOps& ops : kOps) ops.reset(*this);
}

const std::array<std::string_view, AppSettings::kKeyCount>& AppSettings::keys() { return kKeys; }

// Gives the table index of a key, for example 1 for "theme_mode", or kKeyCount for an unknown key.
// That value is one past the last valid index, so callers have to test for it before indexing.
std::size_t AppSettings::match_key(std::string_view key) {
  const auto it = std::lower_bound(kSortedKeys.begin(), kSortedKeys.end(), key,
                                   [](const std::pair<std::string_view, std::size_t>& entry,
                                      std::string_view k) { return entry.first < k; });
  // lower_bound finds the first key not less than the one sought, which need not be equal: "theme"
  // lands on "theme_mode" and is turned away here. The end test comes first because end() must not
  // be dereferenced.
  if (it == kSortedKeys.end() || it->first != key) return kKeyCount;
  return it->second;
}

// at() checks the range and throws std::out_of_range, so the kKeyCount that match_key returns for
// an unknown key must not be passed in.
SettingKind AppSettings::kind_of(std::size_t index) { return kKinds.at(index); }

// Takes an array by position and hands anything else to the record reader, which works by key.
base::json::ReadResult<AppSettings> AppSettings::from_json_map(const Json& value) {
  if (value.is_array()) {
    AppSettings settings = TRY(from_sequence(value));
    // The length is checked after the elements, so a wrong value among the first kKeyCount is
    // reported ahead of the excess length. The check belongs here because from_sequence ignores
    // extra elements.
    if (value.size() > kKeyCount) {
      return std::unexpected(json::invalid_length(value.size(), "fewer elements in array"));
    }
    return settings;
  }
  // Starts with the defaults in place and lets the callback overwrite one field per matched key.
  // If a member is refused, TRY leaves the function and the partly filled object is dropped.
  AppSettings settings;
  TRY(json::read_record(value, kShape, [&](std::size_t index, const Json& member) {
    return kOps[index].read(settings, member);
  }));
  return settings;
}

// Reads values by table index and accepts a short array: ["en"] sets language and leaves the other
// fields at their defaults.
base::json::ReadResult<AppSettings> AppSettings::from_sequence(const Json& array) {
  if (!array.is_array()) return std::unexpected(json::invalid_type(array, "struct AppSettings"));
  AppSettings settings;
  // The smaller of the two counts keeps both kOps[i] and array[i] in range.
  const std::size_t count = std::min(array.size(), kKeyCount);
  for (std::size_t i = 0; i < count; ++i) TRY(kOps[i].read(settings, array[i]));
  return settings;
}

// Gives floats in their shortest form, as the interface expects them; to_stored_json is the
// counterpart for the store.
Json AppSettings::to_json() const {
  json::JsonTreeWriter out;
  write_record<&MemberOps::write_tree>(out, *this, FloatForm::shortest);
  return out.take();
}

// Differs from to_json just in the float form, including the flag passed on to the toolbar, so the
// keys and their order are the same.
Json AppSettings::to_stored_json() const {
  json::JsonTreeWriter out;
  write_record<&MemberOps::write_tree>(out, *this, FloatForm::exact);
  return out.take();
}

// Takes the same path through the table as to_json but writes text directly, without building a
// tree first. The two must use the same float form to give the same answer.
std::string AppSettings::to_json_text() const {
  std::string storage;
  // reserve changes the capacity and leaves the string empty, so the writer begins with no stray
  // characters. The move then hands it the buffer.
  storage.reserve(kAnswerCapacity);
  json::JsonTextWriter out(std::move(storage));
  write_record<&MemberOps::write_text>(out, *this, FloatForm::shortest);
  return out.take();
}

// The braces fill SettingsProxy by position, so the order of the three values has to follow the
// order of its members.
SettingsProxy settings_proxy(const AppSettings& settings) {
  return SettingsProxy{settings.proxy_type, settings.proxy_address, settings.proxy_port};
}

}  // namespace tarsk::core
