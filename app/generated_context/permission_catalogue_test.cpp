#include "app/generated_context/permission_catalogue.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tarsk::app {
namespace {

std::vector<std::string> keys_of(std::string_view plugin, std::vector<std::string> commands) {
  std::vector<std::string> out;
  for (const auto& command : commands) out.push_back(fmt::format("plugin:{}|{}", plugin, command));
  return out;
}

// Derived by hand from the groups' tables: the keys each window kind may call.
struct ExpectedGrants {
  std::set<std::string> every_window;  // the core default set
  std::set<std::string> overlay_extra;
  std::set<std::string> toolbar_extra;
  std::set<std::string> main_extra;
};

const ExpectedGrants& expected_grants() {
  static const ExpectedGrants grants = [] {
    ExpectedGrants g;
    auto add = [](std::set<std::string>& to, std::string_view plugin,
                  std::vector<std::string> commands) {
      for (auto& key : keys_of(plugin, std::move(commands))) to.insert(std::move(key));
    };
    add(g.every_window, "app",
        {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
         "shell_version", "version"});
    add(g.every_window, "event", {"emit", "emit_to", "listen", "unlisten"});
    add(g.every_window, "image", {"from_bytes", "from_path", "new", "rgba", "size"});
    add(g.every_window, "menu",
        {"append",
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
         "text"});
    add(g.every_window, "path",
        {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
         "resolve_directory"});
    add(g.every_window, "resources", {"close"});
    add(g.every_window, "tray",
        {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
         "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
         "set_visible"});
    add(g.every_window, "webview",
        {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
    add(g.every_window, "window",
        {"available_monitors",
         "current_monitor",
         "cursor_position",
         "get_all_windows",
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
         "monitor_from_point",
         "outer_position",
         "outer_size",
         "primary_monitor",
         "scale_factor",
         "theme",
         "title"});
    g.overlay_extra = {"plugin:window|close"};
    g.toolbar_extra = {"plugin:window|start_dragging"};
    add(g.main_extra, "window",
        {"close", "hide", "set_focus", "set_title", "show", "start_dragging", "unminimize"});
    add(g.main_extra, "autostart", {"disable", "enable", "is_enabled"});
    add(g.main_extra, "clipboard-manager", {"read_text", "write_image", "write_text"});
    add(g.main_extra, "deep-link", {"get_current"});
    add(g.main_extra, "dialog", {"ask", "confirm", "message", "open", "save"});
    add(g.main_extra, "global-shortcut",
        {"is_registered", "register", "unregister", "unregister_all"});
    add(g.main_extra, "mcp-bridge",
        {"capture_native_screenshot", "emit_event", "execute_command", "execute_js",
         "get_backend_state", "get_ipc_events", "get_window_info", "script_result",
         "start_ipc_monitor", "stop_ipc_monitor"});
    add(g.main_extra, "opener", {"open_url", "reveal_item_in_dir"});
    add(g.main_extra, "process", {"exit", "restart"});
    add(g.main_extra, "updater", {"check", "download", "download_and_install", "install"});
    add(g.main_extra, "fs",
        {"exists", "mkdir", "open", "read_dir", "read_file", "read_text_file",
         "read_text_file_lines", "read_text_file_lines_next", "scope-app-index",
         "scope-app-recursive", "stat", "write", "write_file", "write_text_file"});
    return g;
  }();
  return grants;
}

class PermissionCatalogueTest : public ::testing::Test {
 protected:
  static const CommandAuthority& authority() {
    static const CommandAuthority built = build_command_authority();
    return built;
  }
};

TEST_F(PermissionCatalogueTest, EveryWindowKindCallsExactlyItsKeys) {
  const ExpectedGrants& g = expected_grants();
  EXPECT_EQ(g.every_window.size(), 88u);
  std::set<std::string> all = g.every_window;
  all.insert(g.main_extra.begin(), g.main_extra.end());
  ASSERT_EQ(all.size(), 143u);

  std::set<std::string> table_keys;
  for (const auto& [key, grants] : authority().grants) table_keys.insert(key);
  EXPECT_EQ(table_keys, all);

  // Keys outside the table, which no window may call.
  std::vector<std::string> probes(all.begin(), all.end());
  for (const char* refused :
       {"plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|create",
        "plugin:webview|print", "plugin:webview|create_webview_window", "plugin:app|app_hide",
        "plugin:app|default_window_icon", "plugin:fs|remove", "plugin:fs|lstat",
        "plugin:opener|open_path", "plugin:clipboard-manager|clear",
        "plugin:global-shortcut|register_all", "plugin:deep-link|register", "plugin:fs|scope",
        "plugin:path|is-absolute", "plugin:nothing|close"}) {
    probes.emplace_back(refused);
  }

  const struct {
    std::string label;
    bool every;
    bool overlay;
    bool toolbar;
    bool main;
  } windows[] = {
      {"main", true, false, false, true},
      {"conversation-popout:4f1c", true, false, false, true},
      {"conversation-popout:", true, false, false, true},
      {"capture-overlay", true, true, false, false},
      {"selection-toolbar", true, false, true, false},
      {"conversation-popout", false, false, false, false},
      {"main2", false, false, false, false},
      {"Main", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const auto& window : windows) {
    std::size_t allowed = 0;
    for (const auto& key : probes) {
      const bool expected = (window.every && g.every_window.contains(key)) ||
                            (window.overlay && g.overlay_extra.contains(key)) ||
                            (window.toolbar && g.toolbar_extra.contains(key)) ||
                            (window.main && g.main_extra.contains(key));
      EXPECT_EQ(authority().allows(key, window.label), expected) << window.label << " " << key;
      allowed += expected;
    }
    if (window.label == "main") {
      EXPECT_EQ(allowed, 143u);
    }
    if (window.label == "capture-overlay" || window.label == "selection-toolbar") {
      EXPECT_EQ(allowed, 89u);
    }
  }
}

TEST_F(PermissionCatalogueTest, GrantsKeepCapabilityAndPatternOrder) {
  std::map<std::string, std::size_t> per_capability;
  std::size_t patterns = 0;
  for (const auto& [key, grants] : authority().grants) {
    std::vector<std::string> names;
    for (const auto& grant : grants) {
      names.push_back(grant.capability);
      ++per_capability[grant.capability];
      patterns += grant.windows.size();
      EXPECT_TRUE(grant.local_origin);
      EXPECT_TRUE(grant.webviews.empty());
      EXPECT_FALSE(grant.scope_reference);
      if (grant.capability == "main-access") {
        ASSERT_EQ(grant.windows.size(), 2u);
        EXPECT_EQ(grant.windows[0].text(), "conversation-popout:*");
        EXPECT_EQ(grant.windows[1].text(), "main");
      }
    }
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(names, sorted) << key;  // overlay, main, toolbar
  }
  EXPECT_EQ(per_capability["capture-overlay-access"], 89u);
  EXPECT_EQ(per_capability["main-access"], 143u);
  EXPECT_EQ(per_capability["selection-toolbar-access"], 89u);
  EXPECT_EQ(patterns, 464u);
  EXPECT_TRUE(authority().denied.empty());
  EXPECT_TRUE(authority().command_scopes.empty());
  EXPECT_FALSE(authority().own_manifest);

  ASSERT_EQ(authority().global_scopes.size(), 2u);
  const PermissionScope& fs = authority().global_scopes.at("fs");
  ASSERT_TRUE(fs.allow && fs.deny);
  EXPECT_TRUE(fs.allow->empty());
  EXPECT_TRUE(fs.deny->empty());
  const PermissionScope& opener = authority().global_scopes.at("opener");
  EXPECT_EQ(opener.allow,
            (std::vector<ScopeValue>{
                {"url", "mailto:*"}, {"url", "tel:*"}, {"url", "http://*"}, {"url", "https://*"}}));
  ASSERT_TRUE(opener.deny);
  EXPECT_TRUE(opener.deny->empty());
}

TEST_F(PermissionCatalogueTest, GroupTotalsMatchTheirTables) {
  const struct {
    std::set<std::string> plugins;
    std::size_t keys;
    std::size_t grants;
    std::size_t patterns;
  } groups[] = {
      {{"app", "event", "menu"}, 33, 99, 132},
      {{"image", "path", "resources", "tray", "webview"}, 29, 87, 116},
      {{"window"}, 33, 87, 120},
      {{"fs"}, 14, 14, 28},
      {{"autostart", "clipboard-manager", "deep-link", "dialog", "global-shortcut", "mcp-bridge",
        "opener", "process", "updater"},
       34,
       34,
       68},
  };
  for (const auto& group : groups) {
    std::size_t keys = 0, grants = 0, patterns = 0;
    for (const auto& [key, list] : authority().grants) {
      const std::string plugin = key.substr(7, key.find('|') - 7);
      if (!group.plugins.contains(plugin)) continue;
      ++keys;
      grants += list.size();
      for (const auto& grant : list) patterns += grant.windows.size();
    }
    EXPECT_EQ(keys, group.keys) << *group.plugins.begin();
    EXPECT_EQ(grants, group.grants) << *group.plugins.begin();
    EXPECT_EQ(patterns, group.patterns) << *group.plugins.begin();
  }

  // The nine plugins: 42 commands, 86 permissions, 19 default members.
  std::size_t permissions = 0, defaults = 0;
  for (const char* plugin : {"autostart", "clipboard-manager", "deep-link", "dialog",
                             "global-shortcut", "mcp-bridge", "opener", "process", "updater"}) {
    const PermissionManifest& manifest = authority().manifests.at(plugin);
    permissions += manifest.permissions.size();
    defaults += manifest.default_set->members.size();
  }
  EXPECT_EQ(permissions, 86u);
  EXPECT_EQ(defaults, 19u);

  // File system: 25 allow-, 27 deny-, 8 grouping, "scope" and 75 scope-.
  std::map<std::string, std::size_t> kinds;
  for (const auto& [id, permission] : authority().manifests.at("fs").permissions) {
    const std::string kind = id.starts_with("allow-")  ? "allow"
                             : id.starts_with("deny-") ? "deny"
                             : id.starts_with("scope") ? "scope"
                                                       : "grouping";
    ++kinds[kind];
  }
  EXPECT_EQ(kinds, (std::map<std::string, std::size_t>{
                       {"allow", 25}, {"deny", 27}, {"grouping", 8}, {"scope", 76}}));
}

TEST_F(PermissionCatalogueTest, ManifestsHoldTheRuleAndItsExceptions) {
  const auto& manifests = authority().manifests;
  const struct {
    std::string key;
    std::size_t permissions;
    std::size_t defaults;
    std::size_t sets;
  } counts[] = {
      {"autostart", 6, 3, 0},      {"clipboard-manager", 12, 0, 0},
      {"core", 0, 9, 0},           {"core:app", 28, 7, 0},
      {"core:event", 8, 4, 0},     {"core:image", 10, 5, 0},
      {"core:menu", 44, 22, 0},    {"core:path", 16, 8, 0},
      {"core:resources", 2, 1, 0}, {"core:tray", 22, 11, 0},
      {"core:webview", 36, 4, 0},  {"core:window", 152, 26, 0},
      {"deep-link", 8, 1, 0},      {"dialog", 10, 5, 0},
      {"fs", 136, 3, 151},         {"global-shortcut", 10, 0, 0},
      {"mcp-bridge", 21, 1, 0},    {"opener", 7, 3, 0},
      {"process", 4, 2, 0},        {"updater", 8, 4, 0},
  };
  std::vector<std::string> order;
  for (const auto& [key, manifest] : manifests) order.push_back(key);
  std::vector<std::string> expected_order;
  for (const auto& c : counts) expected_order.push_back(c.key);
  EXPECT_EQ(order, expected_order);
  for (const auto& c : counts) {
    const PermissionManifest& manifest = manifests.at(c.key);
    EXPECT_EQ(manifest.permissions.size(), c.permissions) << c.key;
    ASSERT_TRUE(manifest.default_set) << c.key;
    EXPECT_EQ(manifest.default_set->members.size(), c.defaults) << c.key;
    EXPECT_EQ(manifest.permission_sets.size(), c.sets) << c.key;
    for (const auto& [id, permission] : manifest.permissions) {
      EXPECT_EQ(permission.identifier, id);
      EXPECT_FALSE(permission.scope.deny) << c.key << " " << id;
      // The rule: one command, named by the identifier's word.
      const bool allow = id.starts_with("allow-");
      const bool deny = id.starts_with("deny-");
      if (c.key.starts_with("core:") || c.key == "dialog" || c.key == "process") {
        ASSERT_TRUE(allow || deny) << id;
        const auto& commands = allow ? permission.allowed : permission.denied;
        ASSERT_EQ(commands.size(), 1u) << id;
        EXPECT_EQ((allow ? "allow-" : "deny-") + permission_word(commands[0]), id);
        EXPECT_TRUE((allow ? permission.denied : permission.allowed).empty()) << id;
      }
    }
  }

  auto permission = [&](std::string_view manifest, std::string_view id) {
    return manifests.at(std::string(manifest)).permissions.at(std::string(id));
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(permission("fs", "allow-read-text-file-lines").allowed,
            (V{"read_text_file_lines", "read_text_file_lines_next"}));
  EXPECT_EQ(permission("fs", "deny-read-text-file-lines").denied, (V{"read_text_file_lines"}));
  EXPECT_EQ(permission("fs", "allow-write-file").allowed, (V{"write_file", "open", "write"}));
  EXPECT_EQ(permission("fs", "deny-write-file").denied, (V{"write_file"}));
  for (const char* empty : {"deny-webview-data-linux", "deny-webview-data-windows", "scope"}) {
    const auto p = permission("fs", empty);
    EXPECT_TRUE(p.allowed.empty() && p.denied.empty() && !p.scope.allow) << empty;
  }
  EXPECT_EQ(permission("fs", "create-app-specific-dirs").allowed, (V{"mkdir", "scope-app-index"}));
  EXPECT_EQ(permission("mcp-bridge", "allow-all").allowed.size(), 10u);
  EXPECT_EQ(permission("mcp-bridge", "allow-all").allowed.front(), "execute_command");
  EXPECT_TRUE(permission("opener", "allow-default-urls").allowed.empty());
  EXPECT_EQ(permission("opener", "allow-default-urls").scope.allow->size(), 4u);
  EXPECT_EQ(permission("core:tray", "deny-set-title").denied, (V{"set_title"}));
  EXPECT_EQ(permission("core:image", "allow-new").allowed, (V{"new"}));
  EXPECT_FALSE(manifests.at("core:path").permissions.contains("allow-is_absolute"));
  EXPECT_EQ(manifests.at("dialog").default_set->members,
            (V{"allow-ask", "allow-confirm", "allow-message", "allow-save", "allow-open"}));
  EXPECT_EQ(manifests.at("core").default_set->members.front(), "core:path:default");
}

TEST_F(PermissionCatalogueTest, FileSystemScopesAndSetsFollowTheBaseDirectories) {
  const PermissionManifest& fs = authority().manifests.at("fs");
  std::size_t scoped = 0;
  for (const auto& [id, permission] : fs.permissions) {
    if (!id.starts_with("scope-")) continue;
    ++scoped;
    ASSERT_TRUE(permission.scope.allow) << id;
    const std::size_t entries = permission.scope.allow->size();
    const bool app = id.starts_with("scope-app-") || id == "scope-app";
    const bool single_app = id.starts_with("scope-appc") || id.starts_with("scope-appd") ||
                            id.starts_with("scope-appl");
    const std::size_t expected = id.ends_with("-index") ? 1 : 2;
    EXPECT_EQ(entries, app && !single_app ? expected * 5 : expected) << id;
    EXPECT_TRUE(permission.allowed.empty()) << id;
  }
  EXPECT_EQ(scoped, 75u);

  const auto values = [&](std::string_view id) {
    std::vector<std::string> out;
    for (const auto& v : *fs.permissions.at(std::string(id)).scope.allow) {
      EXPECT_EQ(v.key, "path");
      out.push_back(v.value);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(values("scope-home-recursive"), (V{"$HOME", "$HOME/**"}));
  EXPECT_EQ(values("scope-document-index"), (V{"$DOCUMENT"}));
  EXPECT_EQ(values("scope-app-index"),
            (V{"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}));
  EXPECT_EQ(values("scope-app").at(1), "$APPCONFIG/*");

  const struct {
    std::string set;
    V members;
  } sets[] = {
      {"allow-app-meta", {"read-meta", "scope-app-index"}},
      {"allow-app-write", {"write-all", "scope-app"}},
      {"allow-home-read-recursive", {"read-all", "scope-home-recursive"}},
      {"allow-video-write-recursive", {"write-all", "scope-video-recursive"}},
      {"deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}},
  };
  for (const auto& c : sets) EXPECT_EQ(fs.permission_sets.at(c.set).members, c.members) << c.set;
  EXPECT_EQ(fs.permission_sets.begin()->first, "allow-app-meta");
  EXPECT_EQ(fs.permission_sets.rbegin()->first, "deny-default");
  EXPECT_EQ(std::next(fs.permission_sets.rbegin())->first, "allow-video-write-recursive");
  EXPECT_FALSE(fs.permission_sets.contains("allow-home-read-index"));
  for (const auto& [id, set] : fs.permission_sets) {
    EXPECT_EQ(set.description, "");
    for (const auto& member : set.members) EXPECT_TRUE(fs.permissions.contains(member)) << id;
  }
}

TEST(WindowLabelPatternTest, MatchesTheWholeLabel) {
  const struct {
    std::string pattern;
    std::string label;
    bool matches;
  } cases[] = {
      {"main", "main", true},     {"main", "main ", false}, {"main", "mai", false},
      {"a*", "a", true},          {"a*", "ab", true},       {"a*", "ba", false},
      {"*a", "ba", true},         {"*a", "ab", false},      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyyc", true}, {"a*b*c", "acb", false},  {"a*a", "a", false},
      {"a*a", "aa", true},        {"*", "", true},          {"x*y*y", "xyy", true},
      {"x*y*y", "xy", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowLabelPattern::compile(c.pattern).matches(c.label), c.matches)
        << c.pattern << " " << c.label;
  }
}

}  // namespace
}  // namespace tarsk::app
