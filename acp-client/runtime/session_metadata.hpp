#pragma once

// Session metadata and configuration options: what the runtime keeps for a
// logical session from the agent's `session/new`, `session/load` or
// `session/resume` answers and its initialize "_meta", and the small tests
// and look-ups used when a mode, a permission policy or an option value is
// applied. Pure functions over values the caller holds.
//
// Options the program makes itself:
// - the Grok permission selector "tarsk_grok_permission" ("Permissions",
//   category "permissions", choices default "Ask", auto "Auto",
//   bypassPermissions "Always Approve"; set through "_x.ai/yolo_mode_changed");
// - the model selector "model" from a model state (set through
//   "session/set_model");
// - the reasoning-effort selector "reasoning_effort" ("Reasoning", category
//   "thought_level"; set through "session/set_model_reasoning").
// "_meta" keys beginning with "tarsk" belong to the program ("tarskSetMethod",
// "tarskSpawnArg"): `collect_session_metadata` removes them from the agent's
// own options, so an agent can never choose them.
//
// The order in which the session runtime applies these to an answer:
// session id; modes := grok_default_modes(answer modes); options :=
// collect_session_metadata(answer "configOptions" or []);
// read_grok_session_config(options, answer "_meta"); then, when no option
// has the category "model", the model option from the answer's "models"
// (parse_model_state) or else its "_meta" (read_model_state_meta).

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp-client/runtime/process_slots.hpp"
#include "acp-client/schema/session_config.hpp"

namespace tarsk::acp {

using schema::SessionConfigOption;
using schema::SessionModeState;

struct SessionMetadata {
  std::vector<SessionConfigOption> config_options;
  std::optional<SessionModeState> modes;
  std::optional<std::string> acp_session_id;
};

// The session state handed to the interface.
struct SessionStateSnapshot {
  std::string session_id;  // empty while the session has no agent session
  std::vector<SessionConfigOption> config_options;
  std::optional<SessionModeState> modes;
  schema::AgentCapabilities agent_capabilities;
};

SessionStateSnapshot session_state_snapshot(const SessionMetadata& session,
                                            const AgentMetadata& agent);

// The session's option list from the agent's options:
// 1. every "_meta" key of an option that begins with "tarsk" is removed;
// 2. a Grok agent without a permission selector gets the Grok permission
//    option;
// 3. without a "model" option: the model option of the initialize
//    "_meta"'s "modelState", when it yields one;
// 4. without a "thought_level" option and without "reasoning_effort": the
//    reasoning-effort option of that model state and its current model;
// 5. each launch option of the agent metadata, unless an option has its id
//    or (when it has a category) its category.
std::vector<SessionConfigOption> collect_session_metadata(std::vector<SessionConfigOption> options,
                                                          const AgentMetadata& agent);

// The answer's modes when present; else, for a Grok agent, "default"
// ("Agent") current and "plan" ("Plan"); else none.
std::optional<SessionModeState> grok_default_modes(std::optional<SessionModeState> modes,
                                                   const AgentMetadata& agent);

// Applies the selected "mode" (→ "reasoning_effort") and "model" (→ "model")
// entries of meta["x.ai/sessionConfig"]["options"], in order, when the value
// is one of the target option's choices.
void read_grok_session_config(std::vector<SessionConfigOption>& options,
                              const base::json::Json* meta);

// The model option from {"currentModelId", "availableModels": [{"modelId",
// "name"}]}; none when it does not fit or lists no model.
std::optional<SessionConfigOption> parse_model_state(const base::json::Json& value);
// parse_model_state of meta["modelState"]; none without meta or the key.
std::optional<SessionConfigOption> read_model_state_meta(const base::json::Json* meta);

// The reasoning-effort option of the entry of "availableModels" whose
// "modelId" is `model_id`, from its "_meta" "reasoningEfforts" and
// "reasoningEffort"; none when anything is missing or the current value is
// not a choice.
std::optional<SessionConfigOption> read_reasoning_efforts(const base::json::Json& model_state,
                                                          std::string_view model_id);

// True only when the initialize "_meta" has "grokShell": true.
bool read_grok_shell_flag(const AgentMetadata& agent);

// A permission selector: category "permissions" (ASCII case ignored); or
// id, name and description mention "permission", "approval", "allow_all",
// "allow-all" or "access"; or a "mode" selector (not "collaboration_mode")
// that offers no plan choice.
bool is_permission_option(const SessionConfigOption& option);

// A select with a choice whose value ends (after its last "#", "/" or ":")
// in "plan", ASCII case ignored.
bool offers_plan_choice(const SessionConfigOption& option);

// Whether `value` may be the option's value: "config option `{id}` requires
// a boolean", "config option `{id}` requires a string", "unknown value
// `{value}` for config option `{id}`".
std::expected<void, std::string> match_config_option_value(const SessionConfigOption& option,
                                                           const base::json::Json& value);

// Makes `value` the current value of the first option with the id, when it
// is a select (not checked against the choices).
void set_option_current_value(std::vector<SessionConfigOption>& options, std::string_view id,
                              std::string_view value);

}  // namespace tarsk::acp
