#include "app/startup/shell_plugins.hpp"

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/autostart.hpp"
#include "platform/opener.hpp"

namespace tarsk::app {
namespace {

CommandResult done(platform::HostResult<void> result) {
  if (!result) return std::unexpected(CommandError(std::move(result.error())));
  return CommandOutput();
}

platform::HostResult<platform::Autostart> autostart() {
  return platform::Autostart::for_current_program();
}

}  // namespace

std::vector<CommandSpec> opener_plugin_commands() {
  return {
      task_command("open_url",
                   [](CommandContext& ctx) -> CommandResult {
                     const std::string url = TRY(ctx.string("url"));
                     return done(platform::open_url(url));
                   }),
      task_command("reveal_item_in_dir",
                   [](CommandContext& ctx) -> CommandResult {
                     const std::string path = TRY(ctx.string("path"));
                     return done(platform::reveal_item_in_dir(path));
                   }),
  };
}

std::vector<CommandSpec> autostart_plugin_commands() {
  return {
      task_command("enable",
                   [](CommandContext&) -> CommandResult {
                     auto entry = autostart();
                     if (!entry) return std::unexpected(CommandError(entry.error()));
                     return done(entry->enable());
                   }),
      task_command("disable",
                   [](CommandContext&) -> CommandResult {
                     auto entry = autostart();
                     if (!entry) return std::unexpected(CommandError(entry.error()));
                     return done(entry->disable());
                   }),
      task_command("is_enabled",
                   [](CommandContext&) -> CommandResult {
                     auto entry = autostart();
                     if (!entry) return std::unexpected(CommandError(entry.error()));
                     auto enabled = entry->is_enabled();
                     if (!enabled) return std::unexpected(CommandError(enabled.error()));
                     return Json(*enabled);
                   }),
  };
}

}  // namespace tarsk::app
