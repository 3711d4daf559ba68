/*
 * Turns loosely typed agent JSON into a session's option list and answers questions about those
 * options. `collect_session_metadata` does the main pass: it cleans the agent's options, then
 * fills gaps from the agent's initialize metadata and its launch options. The builders return none
 * when the JSON does not fit, so an odd answer adds nothing instead of failing.
 * `read_grok_session_config` runs on the finished list, because it only changes current values of
 * options already there. Nothing is kept between calls, and the JSON helpers return pointers into
 * the caller's values.
 */
#include "acp-client/runtime/session_metadata.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "base/unicode.hpp"

namespace tarsk::acp {
namespace {

using base::json::Json;
using base::json::JsonBox;
using schema::ConfigCategory;
using schema::SessionConfigSelect;
using schema::SessionConfigSelectOption;

// Compared with lowercased text, so a new keyword must be lowercase or it can never match.
constexpr std::array<std::string_view, 5> kPermissionKeywords = {
    "permission", "approval", "allow_all", "allow-all", "access"};

// Builds the "_meta" of an option the program makes itself. It has to be attached after the
// agent's reserved keys are removed, or that step would delete it too.
JsonBox set_method_meta(std::string_view method) {
  Json meta = Json::object();
  meta["tarskSetMethod"] = std::string(method);
  return JsonBox(std::move(meta));
}

SessionConfigSelectOption choice(std::string value, std::string name,
                                 std::optional<std::string> description = std::nullopt) {
  return {std::move(value), std::move(name), std::move(description), std::nullopt};
}

SessionConfigOption grok_permission_option() {
  SessionConfigOption option;
  option.id = "tarsk_grok_permission";
  option.name = "Permissions";
  option.category = ConfigCategory::from_text("permissions");
  option.kind = SessionConfigSelect{"default",
                                    std::vector<SessionConfigSelectOption>{
                                        choice("default", "Ask", "Ask before protected tool calls"),
                                        choice("auto", "Auto", "Use Grok's permission classifier"),
                                        choice("bypassPermissions", "Always Approve",
                                               "Approve protected tool calls automatically"),
                                    }};
  option.meta = set_method_meta("_x.ai/yolo_mode_changed");
  return option;
}

// Null when "_meta" is absent or is not an object, so a non-null result can be searched directly.
// The pointer lives only as long as `agent`.
const Json* agent_meta(const AgentMetadata& agent) {
  return agent.meta && agent.meta->get().is_object() ? &agent.meta->get() : nullptr;
}

// A non-object gives null just like a missing key, which lets callers chain look-ups without
// checking each level. A key whose value is JSON null still gives a non-null pointer.
const Json* member_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

// Accepts null so that it can wrap `member_of` directly: a missing key and a non-string value both
// come out as null.
const std::string* text_of(const Json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The text matters only for kind Other, and there it is compared exactly, so "Custom" and "custom"
// are different categories.
bool same_category(const ConfigCategory& a, const ConfigCategory& b) {
  if (a.kind != b.kind) return false;
  return a.kind != ConfigCategory::Kind::Other || a.text == b.text;
}

bool has_option(const std::vector<SessionConfigOption>& options, auto&& predicate) {
  for (const auto& option : options)
    if (predicate(option)) return true;
  return false;
}

// "acp:PLAN" gives "PLAN", a value without a separator comes back whole, and one ending in a
// separator gives an empty view.
std::string_view last_segment(std::string_view value) {
  auto at = value.find_last_of("#/:");
  return at == std::string_view::npos ? value : value.substr(at + 1);
}

}  // namespace

SessionStateSnapshot session_state_snapshot(const SessionMetadata& session,
                                            const AgentMetadata& agent) {
  return {session.acp_session_id.value_or(""), session.config_options, session.modes,
          agent.agent_capabilities};
}

std::vector<SessionConfigOption> collect_session_metadata(std::vector<SessionConfigOption> options,
                                                          const AgentMetadata& agent) {
  // Cleaning comes before anything is added, because the options appended below carry "tarsk" keys
  // that must survive.
  for (auto& option : options) {
    if (!option.meta || !option.meta->get().is_object()) continue;
    // The remaining keys are copied into a new object, so nothing is erased while iterating. An
    // option that had only reserved keys ends up with an empty object, not without "_meta".
    Json kept = Json::object();
    for (const auto& [key, value] : option.meta->get().items())
      if (key.rfind("tarsk", 0) != 0) kept[key] = value;
    option.meta = JsonBox(std::move(kept));
  }
  // Only the agent's own options are in the list at this point; launch options have no say in
  // whether the Grok selector is added.
  if (read_grok_shell_flag(agent) && !has_option(options, is_permission_option))
    options.push_back(grok_permission_option());

  const Json* meta = agent_meta(agent);
  // Holds `options` by reference, so each call also sees what the earlier steps appended.
  auto has_category = [&](ConfigCategory::Kind kind) {
    return has_option(options, [&](const SessionConfigOption& o) { return o.has_category(kind); });
  };
  if (!has_category(ConfigCategory::Kind::Model)) {
    if (auto model = read_model_state_meta(meta)) options.push_back(std::move(*model));
  }
  // The id is tested as well as the category, since an agent may send "reasoning_effort" without a
  // category; a second option with that id would be out of reach for look-ups that stop at the
  // first match.
  if (!has_category(ConfigCategory::Kind::ThoughtLevel) &&
      !has_option(options,
                  [](const SessionConfigOption& o) { return o.id == "reasoning_effort"; })) {
    // The efforts follow the "currentModelId" of this state, even when the agent sent its own
    // model option with another current value.
    const Json* state = meta ? member_of(*meta, "modelState") : nullptr;
    if (state != nullptr && state->is_object()) {
      if (const std::string* current = text_of(member_of(*state, "currentModelId"))) {
        if (auto efforts = read_reasoning_efforts(*state, *current))
          options.push_back(std::move(*efforts));
      }
    }
  }
  // Each launch option is checked against the growing list, so of two launch options sharing an id
  // or a category only the first joins. One without a category is held back by its id alone.
  for (const auto& launch : agent.launch_options) {
    const bool taken = has_option(options, [&](const SessionConfigOption& o) {
      return o.id == launch.id ||
             (launch.category && o.category && same_category(*o.category, *launch.category));
    });
    if (!taken) options.push_back(launch);
  }
  return options;
}

std::optional<SessionModeState> grok_default_modes(std::optional<SessionModeState> modes,
                                                   const AgentMetadata& agent) {
  // Present modes win even if their list is empty; the defaults replace only an absent answer.
  if (modes) return modes;
  if (!read_grok_shell_flag(agent)) return std::nullopt;
  SessionModeState state;
  state.current_mode_id = "default";
  state.available_modes = {
      {"default", "Agent", "Use Grok's normal coding mode", std::nullopt},
      {"plan", "Plan", "Create and review a plan without editing files", std::nullopt},
  };
  return state;
}

void read_grok_session_config(std::vector<SessionConfigOption>& options, const Json* meta) {
  if (meta == nullptr) return;
  const Json* config = member_of(*meta, "x.ai/sessionConfig");
  if (config == nullptr || !config->is_object()) return;
  const Json* entries = member_of(*config, "options");
  if (entries == nullptr || !entries->is_array()) return;
  // A malformed entry is skipped without stopping the rest. When two selected entries have the
  // same target, the later valid one wins.
  for (const Json& entry : *entries) {
    if (!entry.is_object()) continue;
    const Json* selected = member_of(entry, "selected");
    // The flag must be the boolean true; the string "true" does not select an entry.
    if (selected == nullptr || !selected->is_boolean() || !selected->get<bool>()) continue;
    const std::string* id = text_of(member_of(entry, "id"));
    const std::string* category = text_of(member_of(entry, "category"));
    if (id == nullptr || category == nullptr) continue;
    // Category "mode" here sets the reasoning effort, not the session's mode.
    std::string_view target;
    if (*category == "mode") {
      target = "reasoning_effort";
    } else if (*category == "model") {
      target = "model";
    } else {
      continue;
    }
    // Checking stops at the first option with the target id, the same one
    // `set_option_current_value` writes to, so the value is tested against the option it changes.
    // A mismatch, including a boolean option under that id, leaves the list as it was and the
    // error text is dropped.
    for (const auto& option : options) {
      if (option.id != target) continue;
      if (match_config_option_value(option, Json(*id)))
        set_option_current_value(options, target, *id);
      break;
    }
  }
}

std::optional<SessionConfigOption> parse_model_state(const Json& value) {
  const std::string* current = text_of(member_of(value, "currentModelId"));
  const Json* models = member_of(value, "availableModels");
  if (current == nullptr || models == nullptr || !models->is_array()) return std::nullopt;
  std::vector<SessionConfigSelectOption> choices;
  // Entries without a string "modelId" are skipped, and a model without a string "name" is shown
  // by its id.
  for (const Json& entry : *models) {
    const std::string* id = text_of(member_of(entry, "modelId"));
    if (id == nullptr) continue;
    const std::string* name = text_of(member_of(entry, "name"));
    choices.push_back(choice(*id, name ? *name : *id));
  }
  if (choices.empty()) return std::nullopt;
  SessionConfigOption option;
  option.id = "model";
  option.name = "Model";
  option.category = ConfigCategory::from_text("model");
  // The current model is not compared with the choices: "currentModelId" "z" with only "a" listed
  // still gives an option whose current value is "z".
  option.kind = SessionConfigSelect{*current, std::move(choices)};
  option.meta = set_method_meta("session/set_model");
  return option;
}

std::optional<SessionConfigOption> read_model_state_meta(const Json* meta) {
  if (meta == nullptr) return std::nullopt;
  const Json* state = member_of(*meta, "modelState");
  if (state == nullptr) return std::nullopt;
  return parse_model_state(*state);
}

std::optional<SessionConfigOption> read_reasoning_efforts(const Json& model_state,
                                                          std::string_view model_id) {
  const Json* models = member_of(model_state, "availableModels");
  if (models == nullptr || !models->is_array()) return std::nullopt;
  const Json* entry = nullptr;
  // The first entry with the id decides. If it has no usable efforts the result is none, even when
  // a later entry repeats the id with some.
  for (const Json& candidate : *models) {
    const std::string* id = text_of(member_of(candidate, "modelId"));
    if (candidate.is_object() && id != nullptr && *id == model_id) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) return std::nullopt;
  const Json* meta = member_of(*entry, "_meta");
  if (meta == nullptr || !meta->is_object()) return std::nullopt;
  const Json* efforts = member_of(*meta, "reasoningEfforts");
  if (efforts == nullptr || !efforts->is_array()) return std::nullopt;

  // An object's value: "value", or "id" when there is no "value".
  auto value_of = [](const Json& element) -> const std::string* {
    // A "value" that is present but not a string yields null and does not fall back:
    // {"value":3,"id":"a"} has no usable value.
    const Json* value = member_of(element, "value");
    return text_of(value != nullptr ? value : member_of(element, "id"));
  };
  std::optional<std::string> current;
  // A string "reasoningEffort" takes precedence over the "default" flags. Otherwise the first
  // element flagged true with a usable value gives the current effort, and a flagged element
  // without one is passed over.
  if (const std::string* named = text_of(member_of(*meta, "reasoningEffort"))) {
    current = *named;
  } else {
    for (const Json& element : *efforts) {
      if (!element.is_object()) continue;
      const Json* is_default = member_of(element, "default");
      if (is_default == nullptr || !is_default->is_boolean() || !is_default->get<bool>()) continue;
      if (const std::string* value = value_of(element)) {
        current = *value;
        break;
      }
    }
  }
  if (!current) return std::nullopt;

  std::vector<SessionConfigSelectOption> choices;
  for (const Json& element : *efforts) {
    // A bare string serves as both value and name; elements that are neither strings nor objects
    // are ignored.
    if (element.is_string()) {
      choices.push_back(choice(element.get<std::string>(), element.get<std::string>()));
    } else if (element.is_object()) {
      const std::string* value = value_of(element);
      if (value == nullptr) continue;
      const Json* label = member_of(element, "label");
      // A "label" of the wrong type hides "name" as well, so the value itself becomes the name.
      const std::string* name = text_of(label != nullptr ? label : member_of(element, "name"));
      const std::string* description = text_of(member_of(element, "description"));
      choices.push_back(choice(*value, name ? *name : *value,
                               description ? std::optional(*description) : std::nullopt));
    }
  }
  bool listed = false;
  // A selector must start on one of its own choices: efforts ["a"] with current "b" give none.
  for (const auto& c : choices) listed = listed || c.value == *current;
  if (choices.empty() || !listed) return std::nullopt;

  SessionConfigOption option;
  option.id = "reasoning_effort";
  option.name = "Reasoning";
  option.category = ConfigCategory::from_text("thought_level");
  option.kind = SessionConfigSelect{*current, std::move(choices)};
  option.meta = set_method_meta("session/set_model_reasoning");
  return option;
}

bool read_grok_shell_flag(const AgentMetadata& agent) {
  const Json* meta = agent_meta(agent);
  if (meta == nullptr) return false;
  const Json* flag = member_of(*meta, "grokShell");
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

bool offers_plan_choice(const SessionConfigOption& option) {
  const SessionConfigSelect* select = option.select();
  // A boolean option has no choices and therefore no plan choice.
  if (select == nullptr) return false;
  for (const auto* c : schema::all_choices(*select))
    if (base::unicode::equals_ignoring_ascii_case(last_segment(c->value), "plan")) return true;
  return false;
}

bool is_permission_option(const SessionConfigOption& option) {
  // The tests run from most to least specific and the first hit decides. A mode selector whose
  // name mentions "access" therefore counts even if it offers a plan choice.
  if (option.category && option.category->kind == ConfigCategory::Kind::Other &&
      base::unicode::equals_ignoring_ascii_case(option.category->text, "permissions"))
    return true;
  // The category is not part of the searched text, so category "permission" alone does not match.
  // The spaces keep a keyword from forming across two fields.
  const std::string text = base::unicode::ascii_lowercase(option.id + " " + option.name + " " +
                                                          option.description.value_or(""));
  for (auto keyword : kPermissionKeywords)
    if (text.find(keyword) != std::string::npos) return true;
  // A mode option without a plan choice is taken to choose permissions, for example one offering
  // "ask" and "code". That includes a boolean option in this category.
  if (option.has_category(ConfigCategory::Kind::Mode)) {
    if (option.id == "collaboration_mode") return false;
    return !offers_plan_choice(option);
  }
  return false;
}

std::expected<void, std::string> match_config_option_value(const SessionConfigOption& option,
                                                           const Json& value) {
  if (option.is_boolean()) {
    if (!value.is_boolean())
      return std::unexpected("config option `" + option.id + "` requires a boolean");
    return {};
  }
  if (!value.is_string())
    return std::unexpected("config option `" + option.id + "` requires a string");
  const auto& text = value.get_ref<const std::string&>();
  // The dereference relies on an option that is not boolean being a select.
  for (const auto* c : schema::all_choices(*option.select()))
    if (c->value == text) return {};
  return std::unexpected("unknown value `" + text + "` for config option `" + option.id + "`");
}

void set_option_current_value(std::vector<SessionConfigOption>& options, std::string_view id,
                              std::string_view value) {
  for (auto& option : options) {
    // The search ends at the first match even when that is a boolean option, which stays
    // unchanged. Callers that need a listed value must run `match_config_option_value` first.
    if (option.id != id) continue;
    if (auto* select = option.select()) select->current_value = std::string(value);
    return;
  }
}

}  // namespace tarsk::acp
