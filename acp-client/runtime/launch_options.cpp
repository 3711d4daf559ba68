/*
 * Builds the select options that stand for command-line flags, merges them into a session's
 * options, and reads or rewrites those flags in an agent's arguments. An option made here carries
 * its flag in its meta, by which is_spawn_option later tells it from the agent's own. When options
 * are rebuilt, refresh_session_config_options carries over the values chosen before.
 * resolve_launch_option_args returns a changed copy of the agent's configuration, and no state is
 * kept between calls.
 */
#include "acp-client/runtime/launch_options.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/json/value.hpp"
#include "base/unicode.hpp"

namespace tarsk::acp {
namespace {

using base::json::Json;
using base::json::JsonBox;
using schema::SessionConfigSelect;
using schema::SessionConfigSelectOption;

// The pointer refers into the given vector and is valid only until that vector changes; null means
// no such id.
const SessionConfigOption* find_option_by_id(const std::vector<SessionConfigOption>& options,
                                             std::string_view id) {
  for (const auto& option : options)
    if (option.id == id) return &option;
  return nullptr;
}

SessionConfigOption* find_option_by_id(std::vector<SessionConfigOption>& options,
                                       std::string_view id) {
  for (auto& option : options)
    if (option.id == id) return &option;
  return nullptr;
}

// Accepts 1 to 64 ASCII letters, digits, "-", "_" or ".", as the value becomes a command-line
// argument: "gpt-5.1" passes, "a b" doesn't. The explicit ranges keep the test independent of the
// locale.
bool valid_launch_option_value(std::string_view value) {
  if (value == kAgentDefaultChoice) return true;
  if (value.empty() || value.size() > 64) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

}  // namespace

SessionConfigOption launch_option_config_options(std::string id, std::string name,
                                                 std::string current,
                                                 schema::ConfigCategory category,
                                                 std::string spawn_flag,
                                                 const std::vector<std::string>& choices) {
  std::vector<SessionConfigSelectOption> list;
  list.push_back({std::string(kAgentDefaultChoice), "Agent default",
                  "Use the agent's own configured default", std::nullopt});
  for (const auto& choice : choices)
    list.push_back({choice, choice == "auto" ? "Auto" : choice, std::nullopt, std::nullopt});
  // A current value outside the choices is appended, so the select always lists its own current
  // value. With choices low and high and current max, the list is the agent default, low, high,
  // max.
  const bool listed =
      std::any_of(list.begin(), list.end(),
                  [&](const SessionConfigSelectOption& c) { return c.value == current; });
  if (!listed) list.push_back({current, current, std::nullopt, std::nullopt});

  SessionConfigOption option;
  option.id = std::move(id);
  option.name = std::move(name);
  option.category = std::move(category);
  option.kind = SessionConfigSelect{std::move(current), std::move(list)};
  Json meta = Json::object();
  // The presence of this key is what is_spawn_option tests; its value is the flag the option
  // stands for.
  meta["tarskSpawnArg"] = std::move(spawn_flag);
  meta["tarskCapabilitySource"] = "registry-cli";
  option.meta = JsonBox(std::move(meta));
  return option;
}

std::optional<std::string> config_option_current_value(const SessionConfigOption& option) {
  if (const auto* select = option.select()) return select->current_value;
  return std::nullopt;
}

bool is_spawn_option(const SessionConfigOption& option) {
  return option.meta && option.meta->get().is_object() &&
         option.meta->get().contains("tarskSpawnArg");
}

// Only options that come from the agent's launch options get their earlier value back here. One
// that the session didn't have before keeps the value it was built with.
std::vector<SessionConfigOption> refresh_session_config_options(
    std::vector<SessionConfigOption> agent_options, const AgentMetadata& agent,
    const std::vector<SessionConfigOption>& previous) {
  std::vector<SessionConfigOption> options =
      collect_session_metadata(std::move(agent_options), agent);
  for (const auto& launch : agent.launch_options) {
    const SessionConfigOption* before = find_option_by_id(previous, launch.id);
    if (before == nullptr) continue;
    // Holding the old value as JSON lets one check serve both selects and booleans.
    Json value;
    if (const auto* select = before->select()) {
      value = select->current_value;
    } else {
      value = std::get<schema::SessionConfigBoolean>(before->kind).current_value;
    }
    SessionConfigOption* target = find_option_by_id(options, launch.id);
    // A value the rebuilt option doesn't accept is dropped and the fresh one stays. The check must
    // come before the get calls below, which throw when the JSON holds another type.
    if (target == nullptr || !match_config_option_value(*target, value)) continue;
    if (auto* select = target->select()) {
      select->current_value = value.get<std::string>();
    } else {
      std::get<schema::SessionConfigBoolean>(target->kind).current_value = value.get<bool>();
    }
  }
  return options;
}

// Real session modes win over options. Otherwise the first option offering a plan choice is stored
// as the prefix plus JSON, such as {"configId":"mode","value":"plan"}.
std::optional<std::string> persisted_config_mode(const std::optional<SessionModeState>& modes,
                                                 const std::vector<SessionConfigOption>& options) {
  if (modes) return modes->current_mode_id;
  for (const auto& option : options) {
    if (!offers_plan_choice(option)) continue;
    auto current = config_option_current_value(option);
    // The search ends at that first option even if it has no select value; later options aren't
    // tried.
    if (!current) return std::nullopt;
    Json object = Json::object();
    object["configId"] = option.id;
    object["value"] = *current;
    return std::string(kPersistedConfigModePrefix) + base::json::compact(object);
  }
  return std::nullopt;
}

std::optional<std::string> persisted_config_mode(const SessionStateSnapshot& state) {
  return persisted_config_mode(state.modes, state.config_options);
}

// Removes every occurrence of the flag, then inserts the new value once. Setting --model to b in
// {"--model", "a", "--acp"} gives {"--model", "b", "--acp"}; the agent default gives {"--acp"}.
std::expected<ConfiguredAgent, std::string> resolve_launch_option_args(const ConfiguredAgent& spec,
                                                                       std::string_view flag,
                                                                       std::string_view value) {
  if (flag != "--model" && flag != "--reasoning-effort") {
    return std::unexpected(fmt::format("unsupported ACP spawn option `{}`", flag));
  }
  const std::string_view trimmed = base::unicode::trim_white_space(value);
  if (!valid_launch_option_value(trimmed)) {
    return std::unexpected(fmt::format("invalid ACP launch option value `{}`", trimmed));
  }
  const std::string with_equals = std::string(flag) + "=";
  std::vector<std::string> args;
  for (std::size_t i = 0; i < spec.args.size(); ++i) {
    const std::string& arg = spec.args[i];
    if (arg == flag) {
      // A flag in last place has no value to skip, so the configuration is refused rather than
      // guessed at.
      if (i + 1 == spec.args.size()) {
        return std::unexpected(
            fmt::format("ACP agent `{}` has `{}` without a value", spec.id, flag));
      }
      // Steps over the flag's value; the loop's own increment then moves past it.
      ++i;
      continue;
    }
    if (arg.starts_with(with_equals)) continue;
    args.push_back(arg);
  }
  if (trimmed != kAgentDefaultChoice) {
    std::optional<std::size_t> at;
    // The flag goes before the transport argument: the first "--acp", or failing that the last
    // "stdio".
    auto acp = std::find(args.begin(), args.end(), "--acp");
    if (acp != args.end()) {
      at = static_cast<std::size_t>(acp - args.begin());
    } else {
      // The index is tested before it is decremented, so the unsigned counter runs from size - 1
      // down to 0 and an empty list is never entered.
      for (std::size_t i = args.size(); i-- > 0;) {
        if (args[i] == "stdio") {
          at = i;
          break;
        }
      }
    }
    // Reached only when there is a value to insert; choosing the agent default needs no transport
    // argument.
    if (!at)
      return std::unexpected(fmt::format("ACP agent `{}` has no ACP transport argument", spec.id));
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(*at),
                {std::string(flag), std::string(trimmed)});
  }
  ConfiguredAgent out = spec;
  out.args = std::move(args);
  return out;
}

// The first occurrence that has a value wins, in either form: {"--model", "a"} and {"--model=a"}
// both give a. "--model=" gives an empty string, while a bare flag in last place counts as not
// set.
std::optional<std::string> launch_flag_value(const std::vector<std::string>& args,
                                             std::string_view flag) {
  const std::string with_equals = std::string(flag) + "=";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag && i + 1 < args.size()) return args[i + 1];
    if (args[i].starts_with(with_equals)) return args[i].substr(with_equals.size());
  }
  return std::nullopt;
}

}  // namespace tarsk::acp
