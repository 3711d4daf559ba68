#pragma once

// The permission catalogue of the shell's core groups and plugins, and the
// three capabilities of the program's windows, resolved into the
// `CommandAuthority` that decides which window may call which
// "plugin:{plugin}|{command}".
//
// Nothing here is typed out permission by permission: each manifest is made
// from its command list by the naming rule ("allow-"/"deny-" + the command
// with "_" written "-"), plus the few permissions that stand outside the
// rule; the file-system scopes and sets come from the base-directory words;
// the grant table is what the capabilities' permission lists resolve to.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/plugin_acl.hpp"

namespace tarsk::app {

// Window labels and patterns the capabilities name.
inline constexpr std::string_view kMainWindowPattern = "main";
inline constexpr std::string_view kPopoutWindowPattern = "conversation-popout:*";
inline constexpr std::string_view kCaptureOverlayPattern = "capture-overlay";
inline constexpr std::string_view kSelectionToolbarPattern = "selection-toolbar";

// The name of the app group's command that reports the shell's version.
inline constexpr std::string_view kShellVersionCommand = "shell_version";

// The shell's core command groups ("window" for "plugin:window|…", whose
// manifest is "core:window").
const std::vector<std::string_view>& core_command_groups();

// Every manifest, keyed as the capabilities name them ("core:window", "fs").
std::map<std::string, PermissionManifest, std::less<>> build_permission_manifests();

// A capability: permissions (as "{manifest}:{identifier}") granted to the
// windows whose labels match its patterns.
struct Capability {
  std::string name;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};
const std::vector<Capability>& capabilities();

// The manifests with the capabilities resolved into the grant, denied and
// global-scope tables. Throws std::runtime_error when a capability names a
// permission or set that does not exist.
CommandAuthority build_command_authority();

// The manifest's permission word of a command: "set_title" -> "set-title".
std::string permission_word(std::string_view command);

}  // namespace tarsk::app
