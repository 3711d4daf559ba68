#pragma once

// The commands of the shell's own plugins (opener, autostart, …), which the
// interface calls as "plugin:{plugin}|{command}". Names of that form never
// reach the program's command table; the shell takes them before the
// dispatcher (an `InvokeFilter`) and runs them the same way: argument
// accessors, task or synchronous mode, a handler that throws answered with
// an error text.
//
//   PluginCommands plugins;
//   plugins.add("opener", opener_plugin_commands());   // "plugin:opener|open_url", …
//   options.invoke_filter = [&plugins](platform::Invocation& invocation, const AppHandle& app) {
//     return plugins.take(invocation, app);
//   };
//
// Every "plugin:" name is taken, never handed to the dispatcher. With an
// authority set, the key must first be granted to the calling window
// ("Command {name} not allowed by ACL"); then the plugin must be registered
// ("plugin {plugin} not found") and know the command ("Command {command}
// not found").
//
// Commands are added while the shell is being built, before the bridge
// starts; lookups after that only read.

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <set>

#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/plugin_acl.hpp"

namespace tarsk::app {

class PluginCommands {
 public:
  // "plugin:{plugin}|{command}"
  static std::string key(std::string_view plugin, std::string_view command);

  // Registers each command of `plugin` under its key (each `CommandSpec` name is the
  // command's name within the plugin). Refuses an empty or malformed name
  // (lower-case ASCII letters, digits, '-' and '_') and a key already
  // present, keeping the first; the commands before the refused one stay.
  std::expected<void, std::string> add(std::string_view plugin, std::vector<CommandSpec> specs);

  // Registers a plugin that brings no command of its own (or none yet).
  std::expected<void, std::string> add_plugin(std::string_view plugin);
  bool has_plugin(std::string_view plugin) const;

  // The grants checked before any plugin lookup; null checks nothing. Must
  // outlive this object.
  void set_authority(const CommandAuthority* authority) { authority_ = authority; }
  // The same, asked for at each plugin invocation (it may build them at the
  // first); what it returns must outlive this object.
  using AuthoritySource = std::function<const CommandAuthority&()>;
  void set_authority(AuthoritySource source) { authority_source_ = std::move(source); }

  const CommandSpec* find(std::string_view key) const;
  std::vector<std::string> keys() const;  // sorted

  // For an invoke filter: answers or starts every "plugin:" invocation and
  // returns true; false for any other name.
  bool take(platform::Invocation& invocation, const AppHandle& app) const;

 private:
  std::map<std::string, CommandSpec, std::less<>> commands_;
  std::set<std::string, std::less<>> plugins_;
  const CommandAuthority* authority_ = nullptr;
  AuthoritySource authority_source_;
};

}  // namespace tarsk::app
