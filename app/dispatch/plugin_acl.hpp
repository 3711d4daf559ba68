#pragma once

// Which window may call which command of the shell's core groups and
// plugins ("plugin:{plugin}|{command}"). The data is made once at start-up
// (app/generated_context/) and read-only afterwards; the program's own
// commands are not in it and are never checked against it.
//
//   authority.allows("plugin:window|close", "capture-overlay")   // true
//   authority.allows("plugin:window|hide", "capture-overlay")    // false
//
// Every request the bridge carries comes from the program's own pages (its
// token keeps other origins out), so every grant is a local one and a
// request's origin always matches.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::app {

// A scope entry: a map with one text member, such as {"url": "https://*"} or
// {"path": "$APPDATA/*"}.
struct ScopeValue {
  std::string key;
  std::string value;
  bool operator==(const ScopeValue&) const = default;
};

// Absent lists differ from empty ones.
struct PermissionScope {
  std::optional<std::vector<ScopeValue>> allow;
  std::optional<std::vector<ScopeValue>> deny;
  bool operator==(const PermissionScope&) const = default;
};

struct CommandPermission {
  std::string identifier;
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
  PermissionScope scope;
};

// Members of the same manifest are bare identifiers; those of another
// manifest are "{manifest key}:{identifier}".
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, CommandPermission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> permission_sets;
};

// A glob over the whole label: "*" matches any run of characters (the empty
// one included), every other character itself.
class WindowLabelPattern {
 public:
  // Never fails for a text pattern; kept a factory so that a syntax with
  // more than "*" has a place to refuse.
  static WindowLabelPattern compile(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> pieces_;  // the literal runs between the stars
  bool leading_star_ = false;
  bool trailing_star_ = false;
};

struct CommandGrant {
  std::string capability;  // the capability it came from
  std::vector<WindowLabelPattern> windows;
  std::vector<WindowLabelPattern> webviews;  // empty throughout the program
  bool local_origin = true;
  std::optional<std::string> scope_reference;
};

// "plugin:{plugin}|{command}" -> the grants that allow it, one per capability.
using GrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;
// Plugin name -> the scope every command of that plugin receives.
using GlobalScopeTable = std::map<std::string, PermissionScope, std::less<>>;

struct CommandAuthority {
  std::map<std::string, PermissionManifest, std::less<>> manifests;
  GrantTable grants;
  GrantTable denied;
  std::map<std::string, PermissionScope, std::less<>> command_scopes;
  GlobalScopeTable global_scopes;
  // Whether the program's own commands have a manifest (and are checked).
  bool own_manifest = false;

  // Whether the window labelled `window_label` may call the command `key`.
  bool allows(std::string_view key, std::string_view window_label) const;
};

// "Command {full name} not allowed by ACL"
std::string not_allowed_by_acl(std::string_view command);

}  // namespace tarsk::app
