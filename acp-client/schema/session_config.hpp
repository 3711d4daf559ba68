#pragma once

// A session's configuration options and modes, in the protocol's form.
//
// SessionConfigOption: "id", "name", "description", "category" (one of
// "mode", "model", "model_config", "thought_level", or any other text,
// carried as that text), then by "type" either a select ("currentValue",
// "options": one flat list of choices or a list of groups of choices) or a
// boolean ("currentValue"), and "_meta" (an object whose key order is kept).
// SessionModeState: "currentModeId", "availableModes" (each "id", "name",
// "description", "_meta"), "_meta".
//
// Reading: required members fail the record; optional ones of the wrong kind
// count as absent. A choice list is flat when every element reads as a
// choice (the empty list included), else grouped when every element reads as
// a group; a group drops choices that do not read, and the modes list drops
// modes that do not read. Writing follows the member order above, optional
// members only when present.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp-client/schema/fields.hpp"

namespace tarsk::acp::schema {

struct ConfigCategory {
  enum class Kind { Mode, Model, ModelConfig, ThoughtLevel, Other };
  Kind kind = Kind::Other;
  std::string text;  // the category as written ("mode", … or the other text)

  static ConfigCategory from_text(std::string text);
  bool operator==(const ConfigCategory&) const = default;
};

struct SessionConfigSelectOption {
  std::string value;
  std::string name;
  std::optional<std::string> description;
  std::optional<JsonBox> meta;
  bool operator==(const SessionConfigSelectOption&) const = default;
};

struct SessionConfigSelectGroup {
  std::string group;
  std::string name;
  std::vector<SessionConfigSelectOption> options;
  std::optional<JsonBox> meta;
  bool operator==(const SessionConfigSelectGroup&) const = default;
};

using SelectChoices =
    std::variant<std::vector<SessionConfigSelectOption>, std::vector<SessionConfigSelectGroup>>;

struct SessionConfigSelect {
  std::string current_value;
  SelectChoices options;
  bool operator==(const SessionConfigSelect&) const = default;
};

struct SessionConfigBoolean {
  bool current_value = false;
  bool operator==(const SessionConfigBoolean&) const = default;
};

struct SessionConfigOption {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<ConfigCategory> category;
  std::variant<SessionConfigSelect, SessionConfigBoolean> kind;
  std::optional<JsonBox> meta;
  bool operator==(const SessionConfigOption&) const = default;

  const SessionConfigSelect* select() const { return std::get_if<SessionConfigSelect>(&kind); }
  SessionConfigSelect* select() { return std::get_if<SessionConfigSelect>(&kind); }
  bool is_boolean() const { return std::holds_alternative<SessionConfigBoolean>(kind); }
  bool has_category(ConfigCategory::Kind kind) const { return category && category->kind == kind; }
};

// Every choice of a select, flat or grouped, in order.
std::vector<const SessionConfigSelectOption*> all_choices(const SessionConfigSelect& select);

ReadResult<SessionConfigOption> read_session_config_option(const Json& value);
// An array of options: every element must read.
ReadResult<std::vector<SessionConfigOption>> read_session_config_options(const Json& value);
// An array of options, dropping the elements that do not read.
ReadResult<std::vector<SessionConfigOption>> read_session_config_options_skipping(
    const Json& value);
Json session_config_option_json(const SessionConfigOption& option);
Json session_config_options_json(const std::vector<SessionConfigOption>& options);

struct SessionMode {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<JsonBox> meta;
  bool operator==(const SessionMode&) const = default;
};

struct SessionModeState {
  std::string current_mode_id;
  std::vector<SessionMode> available_modes;
  std::optional<JsonBox> meta;
  bool operator==(const SessionModeState&) const = default;
};

ReadResult<SessionModeState> read_session_mode_state(const Json& value);
Json session_mode_state_json(const SessionModeState& state);

}  // namespace tarsk::acp::schema
