#pragma once

// Launch-option discovery: the model and reasoning effort of the GitHub
// Copilot CLI, which it takes only on its command line, learned by running
// its program twice to print its help, and offered as two configuration
// options of every session on the process.
//
// Recognised: an argument containing "@github/copilot", or the program
// named "copilot" (file name without its last extension, ASCII case
// ignored) with an argument "--acp". Anything else: no options, and the
// discovery ends at once.
//
// The two probes run at once ("help config" for the models, "--help" for
// the reasoning efforts; `probe_launch_options`, 30 s each); the first
// failure ends the discovery and stops the other probe's process. Results
// are kept for the program's run in one cache keyed by the program and its
// arguments without launch-option arguments, so later processes of the same
// configuration probe nothing.
//
// Reading the models: after the first line beginning "`model`:", each line
// `- "id"` adds id (once); a line beginning with a backtick (other than such
// a header) ends the list. Reading the efforts: the help text with its
// white space collapsed; the comma-separated list between "(choices:" and
// ")" after the first "--reasoning-effort", trimmed and unquoted. No model:
// "GitHub Copilot capability discovery returned no models"; no effort: "…
// returned no reasoning levels".
//
// The result, "model" (current: --model, else "auto"; choices "auto" and
// the models; set through session/set_model) then "reasoning_effort"
// (current: --reasoning-effort, else --effort, else "__agent_default";
// restarts the process), becomes the process's launch options, and every
// logical session routed on the process gets its options refreshed (and a
// SessionStateChanged event when it has an agent session and a listener).
// A failure logs "ACP connected, but optional launch capability discovery
// failed" (error, agent). At the end `done` becomes true, except when the
// process had no metadata to store the result in: then it is left false
// and closes.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "acp-client/runtime/configured_agent.hpp"
#include "acp-client/runtime/launch_probe.hpp"
#include "acp-client/runtime/notification_router.hpp"
#include "acp-client/runtime/process_slots.hpp"
#include "acp-client/runtime/session_metadata.hpp"
#include "base/sync/watch.hpp"

namespace tarsk::acp {

bool is_copilot_launch(const ConfiguredAgent& spec);
// The process's launch options joined to a session's options again (their
// current values kept), as the discovery does for every routed session.
void refresh_launch_options_of(SessionMetadata& state, const AgentMetadata& agent);
std::string launch_option_cache_key(const ConfiguredAgent& spec);
std::vector<std::string> read_copilot_models(std::string_view help);
std::vector<std::string> read_reasoning_efforts_help(std::string_view help);

struct LaunchChoices {
  std::vector<std::string> models;
  std::vector<std::string> reasoning_efforts;
};

// The program-wide cache of discovered choices.
class LaunchOptionCache {
 public:
  std::optional<LaunchChoices> find(const std::string& key);
  void store(const std::string& key, LaunchChoices choices);
  void clear_for_testing();

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, LaunchChoices> entries_;
};
LaunchOptionCache& launch_option_cache();

// The two options made from discovered choices and the configured arguments.
std::vector<SessionConfigOption> copilot_launch_options(const LaunchChoices& choices,
                                                        const std::vector<std::string>& args);

struct DiscoveryInputs {
  ConfiguredAgent spec;
  std::shared_ptr<MetadataSlot> metadata;
  std::shared_ptr<NotificationRouter> router;
  base::sync::WatchSender<bool> done;
  std::chrono::milliseconds probe_limit = kLaunchProbeLimit;
};

void discover_agent_launch_options(DiscoveryInputs inputs, std::stop_token stop);

// The discovery on a thread of its own; dropping it stops and joins it.
class LaunchOptionDiscovery {
 public:
  explicit LaunchOptionDiscovery(DiscoveryInputs inputs);
  LaunchOptionDiscovery(const LaunchOptionDiscovery&) = delete;
  LaunchOptionDiscovery& operator=(const LaunchOptionDiscovery&) = delete;

  void join();

 private:
  std::jthread thread_;
};

}  // namespace tarsk::acp
