/*
 * Keeps the commands of plugins under their full names, "plugin:{plugin}|{command}", and takes the
 * invocations that begin with that prefix. Registration checks both parts of a name before they
 * are joined. An invocation then passes the authority, the plugin lookup and the command lookup in
 * that order, and is either refused with a text or handed to start_command.
 */
#include "app/dispatch/plugin_commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/dispatch/command_suggestions.hpp"

namespace tarsk::app {
namespace {

// Leaves out ":" and "|", so a full name splits at its first bar in one way only. Capitals are
// refused as well.
bool valid_part(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

std::string PluginCommands::key(std::string_view plugin, std::string_view command) {
  return fmt::format("plugin:{}|{}", plugin, command);
}

std::expected<void, std::string> PluginCommands::add_plugin(std::string_view plugin) {
  if (!valid_part(plugin))
    return std::unexpected(fmt::format("plugin `{}` is not a well-formed name", plugin));
  plugins_.emplace(plugin);
  return {};
}

bool PluginCommands::has_plugin(std::string_view plugin) const { return plugins_.contains(plugin); }

// Stops at the first bad entry. Those before it stay registered, and this call does not add the
// plugin's name.
std::expected<void, std::string> PluginCommands::add(std::string_view plugin,
                                                     std::vector<CommandSpec> specs) {
  for (auto& spec : specs) {
    if (!valid_part(plugin) || !valid_part(spec.name)) {
      return std::unexpected(
          fmt::format("plugin command `{}` is not a well-formed name", key(plugin, spec.name)));
    }
    if (!spec.handler) {
      return std::unexpected(
          fmt::format("plugin command `{}` has no handler", key(plugin, spec.name)));
    }
    std::string name = key(plugin, spec.name);
    if (commands_.contains(name)) {
      return std::unexpected(fmt::format("plugin command `{}` is registered twice", name));
    }
    // Under its full name, so that failures name the command as it was called.
    spec.name = name;
    commands_.emplace(std::move(name), std::move(spec));
  }
  // A plugin without commands of its own is still a registered plugin.
  if (valid_part(plugin)) plugins_.emplace(plugin);
  return {};
}

const CommandSpec* PluginCommands::find(std::string_view key) const {
  auto found = commands_.find(key);
  return found == commands_.end() ? nullptr : &found->second;
}

std::vector<std::string> PluginCommands::keys() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, spec] : commands_) out.push_back(name);
  return out;
}

// False means the name has no plugin prefix and the invocation is untouched. True means it was
// refused here or moved on to its handler, so the caller must not use it again.
bool PluginCommands::take(platform::Invocation& invocation, const AppHandle& app) const {
  constexpr std::string_view kPrefix = "plugin:";
  const std::string_view name = invocation.command;
  if (!name.starts_with(kPrefix)) return false;
  auto refuse = [&invocation](platform::InvokeAnswer answer) {
    if (invocation.responder) invocation.responder->answer(std::move(answer));
    return true;
  };
  // A directly set authority goes before the source, which is asked on each call.
  const CommandAuthority* authority =
      authority_ != nullptr ? authority_ : (authority_source_ ? &authority_source_() : nullptr);
  // Checked before any lookup, so a window without a grant gets the same text whether or not the
  // command exists.
  if (authority != nullptr && !authority->allows(name, invocation.window_label))
    return refuse(platform::InvokeAnswer::error(not_allowed_by_acl(name)));
  const std::string_view rest = name.substr(kPrefix.size());
  const std::size_t bar = rest.find('|');
  // Without a bar, the whole rest is taken as the plugin's name.
  const std::string_view plugin = rest.substr(0, bar);
  if (!has_plugin(plugin))
    return refuse(platform::InvokeAnswer::error(fmt::format("plugin {} not found", plugin)));
  const CommandSpec* spec = find(name);
  if (!spec) {
    const std::string_view command =
        bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    // Suggested from the same plugin's commands, under their full names.
    const std::string own_prefix = key(plugin, "");
    // The prefix ends in the bar, so commands of "window" are not offered for a plugin called
    // "win".
    std::vector<std::string> own;
    for (const auto& [known, unused] : commands_) {
      if (known.starts_with(own_prefix)) own.push_back(known);
    }
    return refuse(platform::InvokeAnswer::not_found(command_not_found_text(command, name, own)));
  }
  // The views taken above point into the invocation's command and must not be read after this
  // move.
  start_command(*spec, std::move(invocation), app);
  return true;
}

}  // namespace tarsk::app
