#pragma once

// The commands of the shell plugins that Linux maps onto its own means,
// registered by start-up in the plugin order (see run.cpp):
//
//   opener     plugin:opener|open_url            {url}   xdg-open, http(s) and mailto only
//              plugin:opener|reveal_item_in_dir  {path}  xdg-open on the folder holding it
//   autostart  plugin:autostart|enable                   writes the XDG autostart entry
//              plugin:autostart|disable                  removes it
//              plugin:autostart|is_enabled               true when it is there
//
// Opening a path directly (`open_path`) is granted to no window, so it is
// not offered.

#include <span>
#include <string_view>
#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

// A plugin of the shell and the diagnostic marker that follows it.
struct ShellPlugin {
  std::string_view name;
  std::string_view marker;
};

// The plugins in their fixed order.
std::span<const ShellPlugin> shell_plugins();

// The commands a plugin brings to the shell; none for the plugins that Linux
// has no counterpart for, or whose work the shell does itself (the single
// instance and its deep links).
std::vector<CommandSpec> shell_plugin_commands(std::string_view plugin);

std::vector<CommandSpec> opener_plugin_commands();
std::vector<CommandSpec> autostart_plugin_commands();

}  // namespace tarsk::app
