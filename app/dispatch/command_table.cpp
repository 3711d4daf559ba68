#include "app/dispatch/command_table.hpp"

#include "app/startup/exit_handling.hpp"
#include "app/window_lifecycle/window_commands.hpp"
#include "base/log.hpp"

namespace tarsk::app {

CommandTable build_command_table() {
  CommandTable table;
  // One list per module that owns commands, in the order of the modules.
  std::vector<std::vector<CommandSpec>> lists;
  lists.push_back(window_lifecycle_commands());
  lists.push_back(exit_commands());

  for (auto& list : lists) {
    for (auto& spec : list) {
      if (auto added = table.add(std::move(spec)); !added) {
        base::log::error("tarsk_lib", "{}", added.error());
      }
    }
  }
  return table;
}

}  // namespace tarsk::app
