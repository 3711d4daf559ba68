/*
 * Runs the launch-option discovery of one agent process, from recognising the command to telling
 * the sessions. discover_agent_launch_options drives it: a cache hit skips the probes, a miss runs
 * both and stores what the two help readers extract. The choices become session options, which go
 * first into the process's metadata and then into each routed session. The cache, the metadata
 * slot and the session states are shared with other threads, so each is reached through its own
 * lock or accessor. LaunchOptionDiscovery runs the whole on one thread, whose stop token reaches
 * both probes.
 */
#include "acp-client/runtime/launch_discovery.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>

#include "acp-client/runtime/launch_options.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/unicode.hpp"

namespace tarsk::acp {
namespace {

constexpr std::string_view kDiscoveryTarget = "tarsk_acp_client::runtime";

using base::json::Json;
using base::json::JsonBox;

// Gives "copilot" for "/usr/bin/Copilot.exe". A command whose stem is empty or not valid UTF-8 is
// lowercased whole instead, so the result is empty only for an empty command.
std::string launch_program_name(const std::string& command) {
  const std::string stem = std::filesystem::path(command).stem().string();
  if (stem.empty() || !base::unicode::validate_utf8(stem))
    return base::unicode::ascii_lowercase(command);
  return base::unicode::ascii_lowercase(stem);
}

// The pieces are views into the text, which must outlive them. Text ending in a line break yields
// a last empty piece ("a\n" gives "a" and ""), and empty text yields one empty line.
std::vector<std::string_view> help_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const auto end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The text with every run of white space turned into one blank.
std::string collapse_help_white_space(std::string_view text) {
  std::string out;
  bool blank = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = base::unicode::decode_utf8(text, pos);
    if (decoded.valid() && base::unicode::is_white_space(decoded.code_point)) {
      // A blank is only noted here and written before the next visible character, so white space
      // at either end vanishes: "  a \n b " becomes "a b".
      blank = !out.empty();
    } else {
      if (blank) out += ' ';
      blank = false;
      // Bytes that don't decode are copied unchanged, so damaged help text can still be searched.
      out.append(text.substr(pos, decoded.length));
    }
    pos += decoded.length;
  }
  return out;
}

// Runs the models probe on a second thread and the efforts probe on the calling one, so the wait
// is that of the slower probe, not the sum of both.
std::expected<LaunchChoices, std::string> probe_launch_choices(const ConfiguredAgent& spec,
                                                               std::chrono::milliseconds limit,
                                                               std::stop_token stop) {
  // Each probe has its own stop source, so that a failure can stop the other one alone. The
  // callback passes an outer stop to both, and runs at once if that stop was already requested.
  std::stop_source models_stop;
  std::stop_source efforts_stop;
  std::stop_callback on_stop(stop, [&] {
    models_stop.request_stop();
    efforts_stop.request_stop();
  });
  std::mutex mutex;
  std::optional<std::string> first_failure;
  const auto failed = [&](const std::string& error, std::stop_source& other) {
    {
      // The error is recorded before the other probe is stopped; in the reverse order, the error
      // caused by that stop could be recorded first and hide the real cause.
      std::lock_guard lock(mutex);
      if (!first_failure) first_failure = error;
    }
    other.request_stop();
  };
  std::expected<std::string, std::string> models_help;
  {
    std::jthread models([&](std::stop_token) {
      models_help = probe_launch_options(spec, {"help", "config"}, limit, models_stop.get_token());
      if (!models_help) failed(models_help.error(), efforts_stop);
    });
    auto efforts_help = probe_launch_options(spec, {"--help"}, limit, efforts_stop.get_token());
    if (!efforts_help) failed(efforts_help.error(), models_stop);
    // The join makes models_help and first_failure readable without the lock. With no failure
    // recorded, both results hold a value and may be dereferenced below.
    models.join();
    if (first_failure) return std::unexpected(*first_failure);
    LaunchChoices choices{read_copilot_models(*models_help),
                          read_reasoning_efforts_help(*efforts_help)};
    if (choices.models.empty()) {
      return std::unexpected(std::string("GitHub Copilot capability discovery returned no models"));
    }
    if (choices.reasoning_efforts.empty()) {
      return std::unexpected(
          std::string("GitHub Copilot capability discovery returned no reasoning levels"));
    }
    return choices;
  }
}

void refresh_routed_session_options(NotificationRouter& router, const AgentMetadata& agent) {
  for (const SessionRoute& route : router.routed_sessions()) {
    // The session's lock is held from the refresh through the send, so the snapshot can't mix in a
    // change made by another holder of that lock. A failed send is ignored and the remaining
    // sessions are still refreshed.
    std::lock_guard lock(route.session_state->mutex);
    SessionMetadata& state = route.session_state->state;
    refresh_launch_options_of(state, agent);
    if (state.acp_session_id) {
      if (auto sender = route.event_sink->copy()) {
        (void)sender->send(events::SessionStateChanged{session_state_snapshot(state, agent)});
      }
    }
  }
}

}  // namespace

// Options marked as spawn options are left out of the agent's own list, because the refresh adds
// them again from the metadata. They are copied, not moved: the untouched old list is also passed
// on, as the source of the current values to keep.
void refresh_launch_options_of(SessionMetadata& state, const AgentMetadata& agent) {
  std::vector<SessionConfigOption> agent_options;
  for (const auto& option : state.config_options)
    if (!is_spawn_option(option)) agent_options.push_back(option);
  state.config_options =
      refresh_session_config_options(std::move(agent_options), agent, state.config_options);
}

// The package name suffices alone because the command is then often a runner such as npx. For a
// program named copilot, "--acp" must match a whole argument.
bool is_copilot_launch(const ConfiguredAgent& spec) {
  for (const auto& arg : spec.args)
    if (arg.find("@github/copilot") != std::string::npos) return true;
  if (launch_program_name(spec.command) != "copilot") return false;
  for (const auto& arg : spec.args)
    if (arg == "--acp") return true;
  return false;
}

std::string launch_option_cache_key(const ConfiguredAgent& spec) {
  std::string key = spec.command;
  // The separator keeps argument boundaries in the key: {"a b"} and {"a", "b"} give different
  // keys.
  key += '\0';
  const std::vector<std::string> args = strip_launch_args(spec.args, {});
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) key += '\0';
    key += args[i];
  }
  return key;
}

std::vector<std::string> read_copilot_models(std::string_view help) {
  std::vector<std::string> models;
  std::set<std::string, std::less<>> seen;
  bool started = false;
  for (std::string_view line : help_lines(help)) {
    line = base::unicode::trim_white_space(line);
    // This test must precede the one for a backtick, which a repeated header would also meet and
    // so end the list.
    if (line.starts_with("`model`:")) {
      started = true;
      continue;
    }
    if (!started || line.empty()) continue;
    if (line.front() == '`') break;
    if (line.size() >= 5 && line.starts_with("- \"") && line.back() == '"') {
      // Four characters surround the id: for `- "gpt-5"`, 9 long, substr(3, 5) gives gpt-5. The
      // minimum length of 5 rules out an empty id.
      std::string id(line.substr(3, line.size() - 4));
      // The set only detects repeats; the vector keeps the order of the help text.
      if (seen.insert(id).second) models.push_back(std::move(id));
    }
  }
  return models;
}

std::vector<std::string> read_reasoning_efforts_help(std::string_view help) {
  // Help output wraps long descriptions, so a line break may fall inside the list. Once collapsed,
  // `(choices: "low", "high")` reads as low and high wherever it was wrapped.
  const std::string text = collapse_help_white_space(help);
  const auto flag = text.find("--reasoning-effort");
  if (flag == std::string::npos) return {};
  const auto choices = text.find("(choices:", flag);
  if (choices == std::string::npos) return {};
  const auto start = choices + std::string_view("(choices:").size();
  const auto end = text.find(')', start);
  if (end == std::string::npos) return {};
  std::vector<std::string> out;
  std::string_view rest = std::string_view(text).substr(start, end - start);
  while (true) {
    const auto comma = rest.find(',');
    std::string_view piece = base::unicode::trim_white_space(rest.substr(0, comma));
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    // Empty pieces, as from a trailing comma, are dropped.
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<LaunchChoices> LaunchOptionCache::find(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  // Returns a copy, so the caller holds nothing that a later store could change once the lock is
  // released.
  return found->second;
}

void LaunchOptionCache::store(const std::string& key, LaunchChoices choices) {
  std::lock_guard lock(mutex_);
  // Two discoveries may both miss the same key and probe; the later result replaces the earlier.
  entries_.insert_or_assign(key, std::move(choices));
}

void LaunchOptionCache::clear_for_testing() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

LaunchOptionCache& launch_option_cache() {
  static LaunchOptionCache cache;
  return cache;
}

std::vector<SessionConfigOption> copilot_launch_options(const LaunchChoices& choices,
                                                        const std::vector<std::string>& args) {
  std::vector<std::string> models = {"auto"};
  // Comparing with the last entry drops an "auto" that heads the discovered list, as the list
  // already starts with one.
  for (const auto& model : choices.models)
    if (models.back() != model) models.push_back(model);
  std::string current_model = launch_flag_value(args, "--model").value_or("auto");
  if (current_model == kAgentDefaultChoice) current_model = "auto";
  SessionConfigOption model =
      launch_option_config_options("model", "Model", std::move(current_model),
                                   schema::ConfigCategory::from_text("model"), "--model", models);
  // Replacing the whole meta also removes the tarskSpawnArg key set by
  // launch_option_config_options. is_spawn_option is therefore false for the model option and true
  // for the effort option.
  Json meta = Json::object();
  meta["tarskCapabilitySource"] = "registry-cli";
  meta["tarskSetMethod"] = "session/set_model";
  model.meta = JsonBox(std::move(meta));

  std::string current_effort =
      launch_flag_value(args, "--reasoning-effort")
          .value_or(launch_flag_value(args, "--effort").value_or(std::string(kAgentDefaultChoice)));
  SessionConfigOption effort =
      launch_option_config_options("reasoning_effort", "Reasoning", std::move(current_effort),
                                   schema::ConfigCategory::from_text("thought_level"),
                                   "--reasoning-effort", choices.reasoning_efforts);
  return {std::move(model), std::move(effort)};
}

void discover_agent_launch_options(DiscoveryInputs inputs, std::stop_token stop) {
  if (!is_copilot_launch(inputs.spec)) {
    inputs.done.send(true);
    return;
  }
  const std::string key = launch_option_cache_key(inputs.spec);
  std::optional<LaunchChoices> choices = launch_option_cache().find(key);
  if (!choices) {
    auto probed = probe_launch_choices(inputs.spec, inputs.probe_limit, stop);
    // After a stop, even a finished probe is discarded: nothing is cached or logged, and `done` is
    // dropped without a value.
    if (stop.stop_requested()) return;
    if (!probed) {
      base::log::warn(
          kDiscoveryTarget, "{}",
          base::log::log_line("ACP connected, but optional launch capability discovery failed",
                              {{"error", probed.error()}, {"agent", inputs.spec.id}}));
      // The options are optional, so a failure still signals completion. It isn't cached, and the
      // next process with this key probes again.
      inputs.done.send(true);
      return;
    }
    // Stores a copy first, since the next line moves the choices out.
    launch_option_cache().store(key, *probed);
    choices = std::move(*probed);
  }
  std::vector<SessionConfigOption> options = copilot_launch_options(*choices, inputs.spec.args);
  // The metadata is checked and updated in one visit to the slot. The copy it returns lets the
  // sessions be refreshed afterwards, without taking their locks inside the callback.
  std::optional<AgentMetadata> agent =
      inputs.metadata->with([&](std::optional<AgentMetadata>& held) {
        if (!held) return std::optional<AgentMetadata>();
        held->launch_options = std::move(options);
        return held;
      });
  // No metadata to keep the options in: the signal closes unset.
  if (!agent) return;
  // Comes before the signal, so whoever sees `done` true finds the routed sessions already
  // refreshed.
  refresh_routed_session_options(*inputs.router, *agent);
  inputs.done.send(true);
}

LaunchOptionDiscovery::LaunchOptionDiscovery(DiscoveryInputs inputs)
    : thread_([inputs = std::move(inputs)](std::stop_token stop) mutable {
        // An exception leaving a thread's function would end the program, so it is logged here.
        // The inputs were moved into the call, so `done` closes unset in that case.
        try {
          discover_agent_launch_options(std::move(inputs), stop);
        } catch (const std::exception& error) {
          base::log::error(
              kDiscoveryTarget, "{}",
              base::log::log_line("ACP launch-option discovery failed", {{"error", error.what()}}));
        }
      }) {}

// Waits for the discovery to finish by itself, without requesting a stop. A repeated call does
// nothing.
void LaunchOptionDiscovery::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace tarsk::acp
