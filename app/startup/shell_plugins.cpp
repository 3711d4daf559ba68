/*
 * Ties the opener and autostart plugins to the platform layer. A caller asks shell_plugin_commands
 * for a plugin's command list by name; each handler in it makes its platform calls and turns the
 * outcome into a CommandResult. The table of names and markers is separate data, and a row in it
 * need not bring commands. No state is kept between calls.
 */
#include "app/startup/shell_plugins.hpp"

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/autostart.hpp"
#include "platform/opener.hpp"

namespace tarsk::app {
namespace {

// Bridges two error types: the host error is moved into a CommandError, and success, which carries
// no value, becomes an empty CommandOutput.
CommandResult done(platform::HostResult<void> result) {
  if (!result) return std::unexpected(CommandError(std::move(result.error())));
  return CommandOutput();
}

platform::HostResult<platform::Autostart> autostart() {
  return platform::Autostart::for_current_program();
}

// Row order is what shell_plugins hands out, so moving a row changes the order callers see.
constexpr ShellPlugin kPlugins[] = {
    {"single-instance", "tarsk_diag_after_single_instance"},
    {"deep-link", "tarsk_diag_after_deep_link"},
    {"opener", "tarsk_diag_after_opener"},
    {"dialog", "tarsk_diag_after_dialog"},
    {"fs", "tarsk_diag_after_fs"},
    {"autostart", "tarsk_diag_after_autostart"},
    {"global-shortcut", "tarsk_diag_after_global_shortcut"},
    {"process", "tarsk_diag_after_process"},
    {"clipboard-manager", "tarsk_diag_after_clipboard_manager"},
    {"updater", "tarsk_diag_after_updater"},
};

}  // namespace

// The span views an array of static storage, so it stays valid for the whole run.
std::span<const ShellPlugin> shell_plugins() { return kPlugins; }

std::vector<CommandSpec> shell_plugin_commands(std::string_view plugin) {
  if (plugin == "opener") return opener_plugin_commands();
  if (plugin == "autostart") return autostart_plugin_commands();
  // An unknown name ends here too and looks the same as a plugin without commands.
  return {};
}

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
                     // Looked up when the command runs, so a failed lookup fails this command and
                     // not the building of the list.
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
                     // The result tells whether the state could be read, the value inside it
                     // whether autostart is on; a successful read of false must not be taken for
                     // an error.
                     auto enabled = entry->is_enabled();
                     if (!enabled) return std::unexpected(CommandError(enabled.error()));
                     return Json(*enabled);
                   }),
  };
}

}  // namespace tarsk::app
