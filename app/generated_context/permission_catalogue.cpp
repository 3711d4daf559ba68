/*
 * Defines which commands each permission covers, which permissions each kind of window holds, and
 * combines the two into a lookup from command to grants. The manifests are built first; each
 * capability's references are then resolved through nested sets down to single permissions, whose
 * commands become keys such as "plugin:window|close". Scopes are gathered separately, once per
 * plugin, because they apply across capabilities. Resolved permissions are pointers into the
 * manifests, so the manifests must stay in place and unchanged while the authority is being built.
 * A reference that leads nowhere throws.
 */
#include "app/generated_context/permission_catalogue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <span>
#include <stdexcept>

namespace tarsk::app {
namespace {

using Names = std::initializer_list<std::string_view>;
using ManifestMap = std::map<std::string, PermissionManifest, std::less<>>;

// ---------------------------------------------------------------- rules

std::string allow_id(std::string_view command) { return "allow-" + permission_word(command); }
std::string deny_id(std::string_view command) { return "deny-" + permission_word(command); }

// Stores a permission under its own identifier, replacing one that is already there. The
// identifier is copied first because the permission is moved into the map afterwards.
void put(PermissionManifest& manifest, CommandPermission permission) {
  std::string id = permission.identifier;
  manifest.permissions.insert_or_assign(std::move(id), std::move(permission));
}

// The allow and the deny permission of every command.
PermissionManifest by_rule(Names commands) {
  PermissionManifest manifest;
  for (auto command : commands) {
    // "read_file" yields "allow-read-file", which allows read_file, and the next line adds
    // "deny-read-file", which denies it. Neither carries a scope.
    put(manifest, {allow_id(command), {std::string(command)}, {}, {}});
    put(manifest, {deny_id(command), {}, {std::string(command)}, {}});
  }
  return manifest;
}

// Members may be bare identifiers, which belong to the same manifest, or full references with a
// manifest key; resolve tells them apart by the colon.
PermissionSet default_set(std::vector<std::string> members) {
  return PermissionSet{"default", "", std::move(members)};
}

// The allow permissions of these commands, in this order.
std::vector<std::string> allows(Names commands) {
  std::vector<std::string> out;
  for (auto command : commands) out.push_back(allow_id(command));
  return out;
}

// Makes owned strings from the views, since permissions and sets keep their texts beyond the call.
std::vector<std::string> texts(Names names) { return {names.begin(), names.end()}; }

// A manifest whose default set holds the allow permission of each command.
PermissionManifest core_group(Names commands, Names defaults) {
  // Each default must also be listed among the commands. Otherwise no allow permission exists for
  // it, and resolve throws when the default set is expanded.
  PermissionManifest manifest = by_rule(commands);
  manifest.default_set = default_set(allows(defaults));
  return manifest;
}

// ---------------------------------------------------------------- core groups

PermissionManifest core_app() {
  // Commands in the first list but not the second, such as app_hide or set_app_theme, have
  // permissions but must be granted by name.
  return core_group(
      {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
       "identifier", "name", "register_listener", "remove_data_store", "remove_listener",
       "set_app_theme", "set_dock_visibility", kShellVersionCommand, "version"},
      {"version", "name", kShellVersionCommand, "identifier", "bundle_type", "register_listener",
       "remove_listener"});
}

PermissionManifest core_event() {
  return core_group({"emit", "emit_to", "listen", "unlisten"},
                    {"listen", "unlisten", "emit", "emit_to"});
}

// Both lists hold the same 22 commands, so the default set covers the whole group; only the order
// differs. A new command has to go into both to be granted by default.
PermissionManifest core_menu() {
  return core_group({"append",
                     "create_default",
                     "get",
                     "insert",
                     "is_checked",
                     "is_enabled",
                     "items",
                     "new",
                     "popup",
                     "prepend",
                     "remove",
                     "remove_at",
                     "set_accelerator",
                     "set_as_app_menu",
                     "set_as_help_menu_for_nsapp",
                     "set_as_window_menu",
                     "set_as_windows_menu_for_nsapp",
                     "set_checked",
                     "set_enabled",
                     "set_icon",
                     "set_text",
                     "text"},
                    {"new",
                     "append",
                     "prepend",
                     "insert",
                     "remove",
                     "remove_at",
                     "items",
                     "get",
                     "popup",
                     "create_default",
                     "set_as_app_menu",
                     "set_as_window_menu",
                     "text",
                     "set_text",
                     "is_enabled",
                     "set_enabled",
                     "set_accelerator",
                     "set_as_windows_menu_for_nsapp",
                     "set_as_help_menu_for_nsapp",
                     "is_checked",
                     "set_checked",
                     "set_icon"});
}

PermissionManifest core_image() {
  return core_group({"from_bytes", "from_path", "new", "rgba", "size"},
                    {"new", "from_bytes", "from_path", "rgba", "size"});
}

PermissionManifest core_path() {
  return core_group({"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                     "resolve", "resolve_directory"},
                    {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname",
                     "basename", "is_absolute"});
}

PermissionManifest core_resources() { return core_group({"close"}, {"close"}); }

PermissionManifest core_tray() {
  return core_group(
      {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
       "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
       "set_visible"},
      {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
       "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"});
}

// The default set takes in only 4 of the 18 commands. Creating, closing, moving or resizing a
// webview needs a permission of its own.
PermissionManifest core_webview() {
  return core_group(
      {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
       "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
       "set_webview_background_color", "set_webview_focus", "set_webview_position",
       "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
       "webview_show", "webview_size"},
      {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"});
}

// The defaults are queries plus internal_toggle_maximize. Commands that change a window, such as
// close, show or set_title, are left out, which is why capabilities() adds the ones it needs one
// by one.
PermissionManifest core_window() {
  return core_group({"available_monitors",
                     "center",
                     "close",
                     "create",
                     "current_monitor",
                     "cursor_position",
                     "destroy",
                     "get_all_windows",
                     "hide",
                     "inner_position",
                     "inner_size",
                     "internal_toggle_maximize",
                     "is_always_on_top",
                     "is_closable",
                     "is_decorated",
                     "is_enabled",
                     "is_focused",
                     "is_fullscreen",
                     "is_maximizable",
                     "is_maximized",
                     "is_minimizable",
                     "is_minimized",
                     "is_resizable",
                     "is_visible",
                     "maximize",
                     "minimize",
                     "monitor_from_point",
                     "outer_position",
                     "outer_size",
                     "primary_monitor",
                     "request_user_attention",
                     "scale_factor",
                     "set_always_on_bottom",
                     "set_always_on_top",
                     "set_background_color",
                     "set_badge_count",
                     "set_badge_label",
                     "set_closable",
                     "set_content_protected",
                     "set_cursor_grab",
                     "set_cursor_icon",
                     "set_cursor_position",
                     "set_cursor_visible",
                     "set_decorations",
                     "set_effects",
                     "set_enabled",
                     "set_focus",
                     "set_focusable",
                     "set_fullscreen",
                     "set_icon",
                     "set_ignore_cursor_events",
                     "set_max_size",
                     "set_maximizable",
                     "set_min_size",
                     "set_minimizable",
                     "set_overlay_icon",
                     "set_position",
                     "set_progress_bar",
                     "set_resizable",
                     "set_shadow",
                     "set_simple_fullscreen",
                     "set_size",
                     "set_size_constraints",
                     "set_skip_taskbar",
                     "set_theme",
                     "set_title",
                     "set_title_bar_style",
                     "set_visible_on_all_workspaces",
                     "show",
                     "start_dragging",
                     "start_resize_dragging",
                     "theme",
                     "title",
                     "toggle_maximize",
                     "unmaximize",
                     "unminimize"},
                    {"get_all_windows",    "scale_factor",
                     "inner_position",     "outer_position",
                     "inner_size",         "outer_size",
                     "is_fullscreen",      "is_minimized",
                     "is_maximized",       "is_focused",
                     "is_decorated",       "is_resizable",
                     "is_maximizable",     "is_minimizable",
                     "is_closable",        "is_visible",
                     "is_enabled",         "title",
                     "current_monitor",    "primary_monitor",
                     "monitor_from_point", "available_monitors",
                     "cursor_position",    "theme",
                     "is_always_on_top",   "internal_toggle_maximize"});
}

// The core manifest only gathers the groups' default sets.
PermissionManifest core_defaults() {
  PermissionManifest manifest;
  std::vector<std::string> members;
  for (auto group :
       {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"}) {
    // These members carry their manifest key, so "core:path:default" leads resolve into the
    // "core:path" manifest. A group missing from this list is not reached through "core:default",
    // even if its manifest exists.
    members.push_back(fmt::format("core:{}:default", group));
  }
  manifest.default_set = default_set(std::move(members));
  return manifest;
}

// ---------------------------------------------------------------- file system

struct BaseDirectory {
  // The word becomes part of permission identifiers, as in "scope-home-recursive"; the variable
  // begins the path globs those permissions allow.
  std::string_view word;
  std::string_view variable;
};
// Each of the 24 entries produces three scope permissions and six permission sets in fs_manifest,
// so a new row needs no other change there.
constexpr BaseDirectory kBaseDirectories[] = {
    {"appcache", "$APPCACHE"}, {"appconfig", "$APPCONFIG"},
    {"appdata", "$APPDATA"},   {"applocaldata", "$APPLOCALDATA"},
    {"applog", "$APPLOG"},     {"audio", "$AUDIO"},
    {"cache", "$CACHE"},       {"config", "$CONFIG"},
    {"data", "$DATA"},         {"desktop", "$DESKTOP"},
    {"document", "$DOCUMENT"}, {"download", "$DOWNLOAD"},
    {"exe", "$EXE"},           {"font", "$FONT"},
    {"home", "$HOME"},         {"localdata", "$LOCALDATA"},
    {"log", "$LOG"},           {"picture", "$PICTURE"},
    {"public", "$PUBLIC"},     {"resource", "$RESOURCE"},
    {"runtime", "$RUNTIME"},   {"temp", "$TEMP"},
    {"template", "$TEMPLATE"}, {"video", "$VIDEO"},
};
// "app" stands for these five folders, in this order.
constexpr std::string_view kAppFolders[] = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE",
                                            "$APPLOG"};

// The three reaches of a scope permission: its suffix and the globs it
// allows below a variable.
struct Reach {
  // The suffix is appended to "scope-" and the word, and is empty for the plain form.
  std::string_view suffix;
  std::vector<std::string_view> tails;
};
const Reach kReaches[] = {{"", {"", "/*"}}, {"-index", {""}}, {"-recursive", {"", "/**"}}};

CommandPermission scope_permission(std::string identifier, std::span<const std::string_view> vars,
                                   const Reach& reach) {
  std::vector<ScopeValue> allow;
  for (auto var : vars) {
    for (auto tail : reach.tails) allow.push_back({"path", fmt::format("{}{}", var, tail)});
  }
  return {std::move(identifier), {}, {}, {std::move(allow), std::nullopt}};
}

PermissionManifest fs_manifest() {
  // The rule-made permissions must exist before the adjustments below: indexing an identifier that
  // is not there would create a blank permission without its identifier.
  PermissionManifest manifest = by_rule({"copy_file",
                                         "create",
                                         "exists",
                                         "fstat",
                                         "ftruncate",
                                         "lstat",
                                         "mkdir",
                                         "open",
                                         "read",
                                         "read_dir",
                                         "read_file",
                                         "read_text_file",
                                         "read_text_file_lines",
                                         "read_text_file_lines_next",
                                         "remove",
                                         "rename",
                                         "seek",
                                         "size",
                                         "stat",
                                         "truncate",
                                         "unwatch",
                                         "watch",
                                         "write",
                                         "write_file",
                                         "write_text_file"});
  // Reading lines takes the next-line command with it; writing a file takes
  // opening and writing a handle. Their deny permissions stay single.
  manifest.permissions["allow-read-text-file-lines"].allowed =
      texts({"read_text_file_lines", "read_text_file_lines_next"});
  // Replaces the one-command list made by the rule, so granting "fs:allow-write-file" yields three
  // command keys.
  manifest.permissions["allow-write-file"].allowed = texts({"write_file", "open", "write"});
  // These two deny no command and carry no scope. They have to exist because the "deny-default"
  // set names them, and resolve throws on a member it cannot find.
  put(manifest, {"deny-webview-data-linux", {}, {}, {}});
  put(manifest, {"deny-webview-data-windows", {}, {}, {}});

  // Each group becomes one permission with many commands, not a permission set, so its entries are
  // taken as command names and are not resolved further. "scope-app-index" therefore ends up as
  // the key "plugin:fs|scope-app-index" and adds no path to the scope.
  const std::pair<std::string_view, std::vector<std::string_view>> groups[] = {
      {"read-all",
       {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch",
        "unwatch"}},
      {"read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"}},
      {"read-files",
       {"read_file", "read", "open", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists"}},
      {"read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}},
      {"write-all",
       {"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write",
        "write_file", "write_text_file"}},
      {"write-files",
       {"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file",
        "write_text_file"}},
      // These two name a scope permission in the command position.
      {"create-app-specific-dirs", {"mkdir", "scope-app-index"}},
      {"read-app-specific-dirs-recursive",
       {"read_dir", "read_file", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "exists", "scope-app-recursive"}},
  };
  for (const auto& [id, commands] : groups)
    put(manifest, {std::string(id), {commands.begin(), commands.end()}, {}, {}});
  put(manifest, {"scope", {}, {}, {}});

  // Collects "app" and every base directory word, so that the loop over the pairings below covers
  // exactly the words that have scope permissions.
  std::vector<std::string_view> words{"app"};
  for (const auto& reach : kReaches) {
    // "app" passes all five folders at once, whereas each base directory below passes just its own
    // variable.
    put(manifest, scope_permission(fmt::format("scope-app{}", reach.suffix), kAppFolders, reach));
  }
  for (const auto& dir : kBaseDirectories) {
    words.push_back(dir.word);
    for (const auto& reach : kReaches) {
      // The span wraps the single variable as a list of one. It points into the constant table, so
      // nothing is copied and it stays valid.
      put(manifest, scope_permission(fmt::format("scope-{}{}", dir.word, reach.suffix),
                                     std::span(&dir.variable, 1), reach));
    }
  }

  // Six ready-made sets per word: what may be done, paired with where.
  struct Pairing {
    std::string_view access;
    std::string_view grouping;
    std::string_view reach;
  };
  // The reach must be one of the suffixes in kReaches, or the set would name a scope permission
  // that does not exist. Plain "meta" uses "-index" and so covers only the folder itself.
  constexpr Pairing kPairings[] = {
      {"meta", "read-meta", "-index"}, {"meta-recursive", "read-meta", "-recursive"},
      {"read", "read-all", ""},        {"read-recursive", "read-all", "-recursive"},
      {"write", "write-all", ""},      {"write-recursive", "write-all", "-recursive"},
  };
  for (auto word : words) {
    for (const auto& pairing : kPairings) {
      // For "home" and "read-recursive" this makes the set "allow-home-read-recursive" with the
      // members "read-all" and "scope-home-recursive". The 25 words and 6 pairings give 150 sets.
      std::string id = fmt::format("allow-{}-{}", word, pairing.access);
      manifest.permission_sets[id] = PermissionSet{
          id, "", {std::string(pairing.grouping), fmt::format("scope-{}{}", word, pairing.reach)}};
    }
  }
  manifest.permission_sets["deny-default"] =
      PermissionSet{"deny-default", "", {"deny-webview-data-linux", "deny-webview-data-windows"}};
  // "deny-default" is itself a set, so expanding "fs:default" goes one level deeper for it than
  // for the other two members.
  manifest.default_set = default_set(
      texts({"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}));
  return manifest;
}

// ---------------------------------------------------------------- plugins

PermissionManifest plugin(Names commands, std::vector<std::string> defaults) {
  // Unlike core_group, the defaults here are finished permission identifiers, so they can name
  // permissions added afterwards, such as "allow-all". An empty list still makes a default set; it
  // resolves to nothing instead of throwing.
  PermissionManifest manifest = by_rule(commands);
  manifest.default_set = default_set(std::move(defaults));
  return manifest;
}

PermissionManifest mcp_bridge() {
  PermissionManifest manifest =
      plugin({"capture_native_screenshot", "emit_event", "execute_command", "execute_js",
              "get_backend_state", "get_ipc_events", "get_window_info", "script_result",
              "start_ipc_monitor", "stop_ipc_monitor"},
             {"allow-all"});
  // One permission covers all ten commands, and the default set consists of it alone. A command
  // added to the list above but not here gets its own allow permission and stays outside the
  // default.
  put(manifest, {"allow-all",
                 texts({"execute_command", "get_window_info", "get_backend_state", "emit_event",
                        "start_ipc_monitor", "stop_ipc_monitor", "get_ipc_events", "execute_js",
                        "script_result", "capture_native_screenshot"}),
                 {},
                 {}});
  return manifest;
}

PermissionManifest opener() {
  // The defaults mix two kinds: permissions for commands, and "allow-default-urls", which allows
  // no command and only supplies the URL scope. open_path is not among them.
  std::vector<std::string> defaults = allows({"open_url", "reveal_item_in_dir"});
  defaults.push_back("allow-default-urls");
  PermissionManifest manifest =
      plugin({"open_path", "open_url", "reveal_item_in_dir"}, std::move(defaults));
  // Four URL patterns form the allowed scope. As "opener:default" is granted to the main windows,
  // they become the plugin's global scope.
  std::vector<ScopeValue> urls;
  for (auto url : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.push_back({"url", url});
  put(manifest, {"allow-default-urls", {}, {}, {std::move(urls), std::nullopt}});
  return manifest;
}

// ---------------------------------------------------------------- resolution

// "plugin:window|…" for "core:window", "plugin:fs|…" for "fs".
std::string_view plugin_of(std::string_view manifest_key) {
  // The prefix includes the colon, so the bare key "core" is returned unchanged. The result is a
  // view into the argument and must not outlive it.
  return manifest_key.starts_with("core:") ? manifest_key.substr(5) : manifest_key;
}

// Presence counts, not content: a list that is there but empty still makes the permission a scoped
// one.
bool has_scope(const CommandPermission& permission) {
  return permission.scope.allow.has_value() || permission.scope.deny.has_value();
}

// Receives the leaves of the expansion. The pointers refer to permissions inside the manifest map,
// which must outlive them, and a permission reached by two routes appears twice.
struct Resolved {
  // Manifest key and permission, in the order first reached.
  std::vector<std::pair<std::string, const CommandPermission*>> permissions;
};

// Expands one reference depth first, appending the permissions it finds to out. It throws for a
// reference without a colon, an unknown manifest, an unknown permission or too deep a nesting, so
// a misspelt capability fails while the authority is built.
void resolve(const ManifestMap& manifests, std::string_view reference, Resolved& out,
             int depth = 0) {
  // Sets may name other sets, so a loop among them would recurse without end; the limit turns that
  // into an error. The present data stays well below it: "core:default" reaches a single window
  // permission at depth 2.
  if (depth > 8) throw std::runtime_error(fmt::format("permission `{}` nests too deep", reference));
  // The last colon separates key and identifier, because core keys contain one themselves:
  // "core:window:allow-close" splits into "core:window" and "allow-close".
  const std::size_t colon = reference.rfind(':');
  if (colon == std::string_view::npos)
    throw std::runtime_error(fmt::format("permission `{}` names no manifest", reference));
  const std::string_view key = reference.substr(0, colon);
  const std::string_view id = reference.substr(colon + 1);
  auto manifest = manifests.find(key);
  if (manifest == manifests.end())
    throw std::runtime_error(fmt::format("permission `{}`: no manifest `{}`", reference, key));
  const PermissionSet* set = nullptr;
  // Sets are looked up before permissions, so a set hides a permission with the same identifier. A
  // manifest without a default set falls through to the ordinary lookups.
  if (id == "default" && manifest->second.default_set) {
    set = &*manifest->second.default_set;
  } else if (auto found = manifest->second.permission_sets.find(id);
             found != manifest->second.permission_sets.end()) {
    set = &found->second;
  }
  if (set) {
    for (const auto& member : set->members) {
      // A bare member belongs to the set's own manifest.
      const std::string full =
          member.find(':') == std::string::npos ? fmt::format("{}:{}", key, member) : member;
      // Within "core:window" the member "allow-title" becomes "core:window:allow-title", while
      // "core:path:default" already has a colon and is passed on as it is.
      resolve(manifests, full, out, depth + 1);
    }
    return;
  }
  auto permission = manifest->second.permissions.find(id);
  if (permission == manifest->second.permissions.end())
    throw std::runtime_error(fmt::format("permission `{}` does not exist", reference));
  out.permissions.emplace_back(std::string(key), &permission->second);
}

}  // namespace

// Turns a command name into the form used in permission identifiers: "is_enabled" becomes
// "is-enabled". Command keys keep the underscores, so the two spellings are not interchangeable.
std::string permission_word(std::string_view command) {
  std::string word(command);
  std::replace(word.begin(), word.end(), '_', '-');
  return word;
}

// The names come without the "core:" prefix. The list is built on the first call and lives until
// the program ends, so the reference can be kept.
const std::vector<std::string_view>& core_command_groups() {
  static const std::vector<std::string_view> groups = {
      "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"};
  return groups;
}

// The keys are what a reference carries before its last colon, so renaming one breaks the
// capabilities that use it. emplace keeps the first entry, so a second manifest under the same key
// would be dropped silently. Each call builds a new map.
ManifestMap build_permission_manifests() {
  ManifestMap manifests;
  manifests.emplace("core", core_defaults());
  manifests.emplace("core:app", core_app());
  manifests.emplace("core:event", core_event());
  manifests.emplace("core:image", core_image());
  manifests.emplace("core:menu", core_menu());
  manifests.emplace("core:path", core_path());
  manifests.emplace("core:resources", core_resources());
  manifests.emplace("core:tray", core_tray());
  manifests.emplace("core:webview", core_webview());
  manifests.emplace("core:window", core_window());
  manifests.emplace("autostart", plugin({"disable", "enable", "is_enabled"},
                                        allows({"enable", "disable", "is_enabled"})));
  // The default set is empty, so "clipboard-manager:default" would grant nothing; the main
  // capability names the reading and writing permissions it needs. "global-shortcut" below works
  // the same way.
  manifests.emplace(
      "clipboard-manager",
      plugin({"clear", "read_image", "read_text", "write_html", "write_image", "write_text"}, {}));
  manifests.emplace("deep-link", plugin({"get_current", "is_registered", "register", "unregister"},
                                        allows({"get_current"})));
  manifests.emplace("dialog", plugin({"ask", "confirm", "message", "open", "save"},
                                     allows({"ask", "confirm", "message", "save", "open"})));
  manifests.emplace("fs", fs_manifest());
  manifests.emplace(
      "global-shortcut",
      plugin({"is_registered", "register", "register_all", "unregister", "unregister_all"}, {}));
  manifests.emplace("mcp-bridge", mcp_bridge());
  manifests.emplace("opener", opener());
  manifests.emplace("process", plugin({"exit", "restart"}, allows({"exit", "restart"})));
  manifests.emplace("updater",
                    plugin({"check", "download", "download_and_install", "install"},
                           allows({"check", "download", "install", "download_and_install"})));
  return manifests;
}

// The list is made once, on the first call. Its order, overlay, main, toolbar, is also the order
// of the grants stored under a command that several of them share.
const std::vector<Capability>& capabilities() {
  static const std::vector<Capability> all = [] {
    // Builds full references to window permissions, for example "core:window:allow-close" from
    // "close".
    auto window = [](std::initializer_list<std::string_view> commands) {
      std::vector<std::string> out;
      for (auto command : commands) out.push_back("core:window:" + allow_id(command));
      return out;
    };
    Capability overlay{
        "capture-overlay-access", {std::string(kCaptureOverlayPattern)}, {"core:default"}};
    // Closing is not among the window defaults that "core:default" brings in, so it is added by
    // name.
    for (auto& p : window({"close"})) overlay.permissions.push_back(p);

    // Popout windows and the main window share one capability, so whatever is added below reaches
    // both.
    Capability main{"main-access",
                    {std::string(kPopoutWindowPattern), std::string(kMainWindowPattern)},
                    {"core:default"}};
    for (auto& p : window(
             {"close", "hide", "show", "set_focus", "set_title", "unminimize", "start_dragging"})) {
      main.permissions.push_back(p);
    }
    // References must match a manifest key and one of its identifiers exactly. ":default" expands
    // to a whole set; the other entries add single permissions on top, such as "fs:allow-stat",
    // which "fs:default" does not include.
    for (const char* p :
         {"autostart:default", "clipboard-manager:allow-read-text",
          "clipboard-manager:allow-write-text", "clipboard-manager:allow-write-image",
          "deep-link:default", "dialog:default", "fs:default", "fs:allow-write-file",
          "fs:allow-stat", "fs:allow-write-text-file", "global-shortcut:allow-is-registered",
          "global-shortcut:allow-register", "global-shortcut:allow-unregister",
          "global-shortcut:allow-unregister-all", "mcp-bridge:default", "opener:default",
          "process:default", "updater:default"}) {
      main.permissions.emplace_back(p);
    }

    Capability toolbar{
        "selection-toolbar-access", {std::string(kSelectionToolbarPattern)}, {"core:default"}};
    // Beyond the core defaults the toolbar windows may only start a drag; they get no plugin
    // outside the core groups.
    for (auto& p : window({"start_dragging"})) toolbar.permissions.push_back(p);
    return std::vector<Capability>{std::move(overlay), std::move(main), std::move(toolbar)};
  }();
  return all;
}

// Works in two passes: the first turns each capability into grants per command key and collects
// scoped permissions, the second builds one global scope for each plugin that needs it. An
// exception from resolve leaves no partial authority behind.
CommandAuthority build_command_authority() {
  CommandAuthority authority;
  // The manifests go into the result before anything is resolved, because the pointers collected
  // below refer to the permissions stored there.
  authority.manifests = build_permission_manifests();
  // Holds manifest keys such as "core:window", since the second pass looks the manifests up again.
  // The map on the next line is keyed by the short plugin name instead.
  std::set<std::string, std::less<>> granted_plugins;
  std::map<std::string, std::vector<const CommandPermission*>, std::less<>> scoped;

  for (const auto& capability : capabilities()) {
    // Starts empty for each capability, so that the permissions of one do not leak into the grant
    // of another.
    Resolved resolved;
    for (const auto& reference : capability.permissions)
      resolve(authority.manifests, reference, resolved);

    CommandGrant grant;
    // The grant records who is allowed, the capability name and its compiled window patterns, and
    // the same grant is copied to every command key of the capability.
    grant.capability = capability.name;
    for (const auto& pattern : capability.windows)
      grant.windows.push_back(WindowLabelPattern::compile(pattern));

    // Sets are used so that a command allowed by two permissions of the same capability still
    // receives its grant once.
    std::set<std::string, std::less<>> allowed;
    std::set<std::string, std::less<>> denied;
    for (const auto& [manifest_key, permission] : resolved.permissions) {
      const std::string_view plugin = plugin_of(manifest_key);
      // The key is that of the manifest holding the permission, not of the reference:
      // "core:default" leads to entries like "core:window", never to "core", which has no
      // permissions of its own.
      granted_plugins.emplace(manifest_key);
      // The command "close" of the manifest "core:window" becomes "plugin:window|close".
      for (const auto& command : permission->allowed)
        allowed.insert(fmt::format("plugin:{}|{}", plugin, command));
      for (const auto& command : permission->denied)
        denied.insert(fmt::format("plugin:{}|{}", plugin, command));
      if (has_scope(*permission)) {
        auto& list = scoped[std::string(plugin)];
        // The same permission may be reached through several references or capabilities. Comparing
        // pointers is enough to spot it, and without the check its paths or URLs would be repeated
        // in the scope.
        if (std::find(list.begin(), list.end(), permission) == list.end())
          list.push_back(permission);
      }
    }
    // Grants add up across capabilities: "plugin:window|title" gets three, as all hold
    // "core:default", while "plugin:window|close" gets two, from the overlay and the main
    // capability.
    for (const auto& key : allowed) authority.grants[key].push_back(grant);
    // With the present capabilities nothing arrives here, because the only deny permissions they
    // reach list no command.
    for (const auto& key : denied) authority.denied[key].push_back(grant);
  }

  // Every granted plugin whose manifest defines scoped permissions gets the
  // scope of those granted, an empty one when none of them is.
  for (const auto& manifest_key : granted_plugins) {
    // The result needs no check, since resolve has already found a manifest under each of these
    // keys.
    const auto& manifest = authority.manifests.find(manifest_key)->second;
    // Looks at all permissions of the manifest, granted or not, which separates a plugin without
    // scopes, which gets no entry, from one whose scopes were not granted.
    const bool scoped_manifest =
        std::any_of(manifest.permissions.begin(), manifest.permissions.end(),
                    [](const auto& entry) { return has_scope(entry.second); });
    if (!scoped_manifest) continue;
    // Both lists are created empty rather than left absent, so the inserts below can use them
    // directly. Of the granted plugins, "fs" ends with empty lists, as no scope permission of it
    // is granted, and "opener" with its four URL patterns.
    PermissionScope scope{std::vector<ScopeValue>{}, std::vector<ScopeValue>{}};
    if (auto found = scoped.find(plugin_of(manifest_key)); found != scoped.end()) {
      // Merges the lists in the order in which the permissions were first reached. Allow and deny
      // entries stay apart; nothing is weighed against each other here.
      for (const CommandPermission* permission : found->second) {
        if (permission->scope.allow)
          scope.allow->insert(scope.allow->end(), permission->scope.allow->begin(),
                              permission->scope.allow->end());
        if (permission->scope.deny)
          scope.deny->insert(scope.deny->end(), permission->scope.deny->begin(),
                             permission->scope.deny->end());
      }
    }
    // Stored under the short plugin name, the same one used in the command keys.
    authority.global_scopes.emplace(std::string(plugin_of(manifest_key)), std::move(scope));
  }
  return authority;
}

}  // namespace tarsk::app
