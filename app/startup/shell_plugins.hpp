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

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> opener_plugin_commands();
std::vector<CommandSpec> autostart_plugin_commands();

}  // namespace tarsk::app
