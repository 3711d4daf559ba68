/*
 * Converts session configuration options and session modes between JSON and typed records. Reading
 * runs on constexpr tables, one for each object shape, whose rows tie a JSON member name to a
 * record field and the reader for its value. A configuration option is read in stages from one
 * JSON object: its type tag, then the members shared by both types, then those of the select or
 * the boolean. Writing builds the objects by hand, so a member added to a table also has to be
 * added to the matching writer to survive a round trip.
 */
#include "acp-client/schema/session_config.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "base/json/record_table.hpp"

namespace tarsk::acp::schema {
namespace {

using json::member;

// Must stay in the order of ConfigCategory::Kind, because from_text casts the index found here to
// that enum: "model_config" is at index 2, which is Kind::ModelConfig. Kind::Other comes after the
// last name and has no entry.
constexpr std::array<std::string_view, 4> kCategoryNames = {"mode", "model", "model_config",
                                                            "thought_level"};

constexpr auto kChoiceTable = json::record_table<SessionConfigSelectOption>(
    "SessionConfigSelectOption",
    {
        member<&SessionConfigSelectOption::value, text_member>({"value", true}),
        member<&SessionConfigSelectOption::name, text_member>({"name", true}),
        member<&SessionConfigSelectOption::description, lenient_string>({"description"}),
        member<&SessionConfigSelectOption::meta, lenient_object>({"_meta"}),
    },
    false);

// The callback reports success even when a choice does not read, so a bad element is left out and
// the walk goes on. A list of two good choices and one without "name" gives two choices. An error
// can come only from read_sequence itself.
ReadResult<std::vector<SessionConfigSelectOption>> read_choices_skipping(const Json& value) {
  std::vector<SessionConfigSelectOption> choices;
  auto done = json::read_sequence(value, [&](const Json& element) -> ReadResult<void> {
    if (auto choice = kChoiceTable.read(element)) choices.push_back(std::move(*choice));
    return {};
  });
  if (!done) return std::unexpected(std::move(done).error());
  return choices;
}

constexpr auto kGroupTable = json::record_table<SessionConfigSelectGroup>(
    "SessionConfigSelectGroup",
    {
        member<&SessionConfigSelectGroup::group, text_member>({"group", true}),
        member<&SessionConfigSelectGroup::name, text_member>({"name", true}),
        member<&SessionConfigSelectGroup::options, read_choices_skipping>({"options", true}),
        member<&SessionConfigSelectGroup::meta, lenient_object>({"_meta"}),
    },
    false);

// Tries the stricter guess first: one element that is not a choice makes the whole flat reading
// fail, and the list is then read again from the start as groups. The order decides the ambiguous
// cases, so an empty list becomes an empty flat list. A list mixing plain choices with groups
// matches neither form and is an error.
ReadResult<SelectChoices> read_select_choices(const Json& value) {
  if (auto flat = json::read_list(value, [](const Json& e) { return kChoiceTable.read(e); }))
    return SelectChoices(std::move(*flat));
  if (auto grouped = json::read_list(value, [](const Json& e) { return kGroupTable.read(e); }))
    return SelectChoices(std::move(*grouped));
  // The errors of both attempts are dropped by now, since neither alone explains the failure. A
  // value of the wrong kind is told apart from an array whose elements fit neither form.
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  return std::unexpected(json::ReadError{
      "data did not match any variant of untagged enum SessionConfigSelectOptions"});
}

// A category that is not a string counts as absent and does not fail the option. Any string gives
// a category, with Kind::Other for a text that is not in kCategoryNames.
ReadResult<std::optional<ConfigCategory>> read_category(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return ConfigCategory::from_text(value.get<std::string>());
}

// Holds only the members common to both types. The kind field is not filled from here;
// read_session_config_option sets it afterwards from kSelectTable or kBooleanTable.
constexpr auto kConfigOptionTable = json::record_table<SessionConfigOption>(
    "SessionConfigOption",
    {
        member<&SessionConfigOption::id, text_member>({"id", true}),
        member<&SessionConfigOption::name, text_member>({"name", true}),
        member<&SessionConfigOption::description, lenient_string>({"description"}),
        member<&SessionConfigOption::category, read_category>({"category"}),
        member<&SessionConfigOption::meta, lenient_object>({"_meta"}),
    },
    false);

// Holds a select's members while kSelectTable reads them; read_session_config_option then moves
// both into a SessionConfigSelect.
struct SelectFields {
  std::string current_value;
  SelectChoices options;
};
constexpr auto kSelectTable = json::record_table<SelectFields>(
    "SessionConfigSelect",
    {
        member<&SelectFields::current_value, text_member>({"currentValue", true}),
        member<&SelectFields::options, read_select_choices>({"options", true}),
    },
    false);

struct BooleanFields {
  bool current_value = false;
};
constexpr auto kBooleanTable = json::record_table<BooleanFields>(
    "SessionConfigBoolean",
    {member<&BooleanFields::current_value, json::read_bool>({"currentValue", true})}, false);

// The positions matter: read_session_config_option takes index 0 as a select and anything else as
// a boolean.
constexpr std::array<std::string_view, 2> kOptionTypes = {"select", "boolean"};

constexpr auto kModeTable = json::record_table<SessionMode>(
    "SessionMode",
    {
        member<&SessionMode::id, text_member>({"id", true}),
        member<&SessionMode::name, text_member>({"name", true}),
        member<&SessionMode::description, lenient_string>({"description"}),
        member<&SessionMode::meta, lenient_object>({"_meta"}),
    },
    false);

// More lenient than read_choices_skipping: a value that is not an array gives an empty list, not
// an error. The member itself is still required by kModeStateTable, so leaving it out fails the
// record.
ReadResult<std::vector<SessionMode>> read_modes_skipping(const Json& value) {
  std::vector<SessionMode> modes;
  if (!value.is_array()) return modes;
  for (const Json& element : value)
    if (auto mode = kModeTable.read(element)) modes.push_back(std::move(*mode));
  return modes;
}

// The current mode id is not compared with the list. As modes that do not read are dropped, the id
// can name a mode that is absent from available_modes.
constexpr auto kModeStateTable = json::record_table<SessionModeState>(
    "SessionModeState",
    {
        member<&SessionModeState::current_mode_id, text_member>({"currentModeId", true}),
        member<&SessionModeState::available_modes, read_modes_skipping>({"availableModes", true}),
        member<&SessionModeState::meta, lenient_object>({"_meta"}),
    },
    false);

Json choice_json(const SessionConfigSelectOption& choice) {
  Json out = Json::object();
  out["value"] = choice.value;
  out["name"] = choice.name;
  put_optional(out, "description", choice.description);
  put_optional(out, "_meta", choice.meta);
  return out;
}

}  // namespace

// The match is exact and case-sensitive: "model" gives Kind::Model, while "Model" stays
// Kind::Other and keeps its text as written.
ConfigCategory ConfigCategory::from_text(std::string text) {
  ConfigCategory category;
  category.kind = Kind::Other;
  for (std::size_t i = 0; i < kCategoryNames.size(); ++i)
    if (kCategoryNames[i] == text) category.kind = static_cast<Kind>(i);
  // Moved only after the loop, which still compares against text.
  category.text = std::move(text);
  return category;
}

// The pointers refer to elements inside the select, so they hold only while it lives and its
// choice vectors are not changed. Do not pass a temporary and keep the result.
std::vector<const SessionConfigSelectOption*> all_choices(const SessionConfigSelect& select) {
  std::vector<const SessionConfigSelectOption*> out;
  if (const auto* flat = std::get_if<std::vector<SessionConfigSelectOption>>(&select.options)) {
    for (const auto& choice : *flat) out.push_back(&choice);
  } else {
    for (const auto& group : std::get<std::vector<SessionConfigSelectGroup>>(select.options))
      for (const auto& choice : group.options) out.push_back(&choice);
  }
  return out;
}

// Each stage that fails ends the read with its own error. A returned option therefore has a kind
// that came from the JSON, not the variant's default, which is an empty select.
ReadResult<SessionConfigOption> read_session_config_option(const Json& value) {
  auto type = read_tag(value, "type", "SessionConfigKind", kOptionTypes);
  if (!type) return std::unexpected(std::move(type).error());
  auto option = kConfigOptionTable.read(value);
  if (!option) return std::unexpected(std::move(option).error());
  if (*type == 0) {
    auto select = kSelectTable.read(value);
    if (!select) return std::unexpected(std::move(select).error());
    option->kind =
        SessionConfigSelect{std::move(select->current_value), std::move(select->options)};
  } else {
    auto boolean = kBooleanTable.read(value);
    if (!boolean) return std::unexpected(std::move(boolean).error());
    option->kind = SessionConfigBoolean{boolean->current_value};
  }
  return option;
}

ReadResult<std::vector<SessionConfigOption>> read_session_config_options(const Json& value) {
  return json::read_list(value, read_session_config_option);
}

ReadResult<std::vector<SessionConfigOption>> read_session_config_options_skipping(
    const Json& value) {
  std::vector<SessionConfigOption> options;
  auto done = json::read_sequence(value, [&](const Json& element) -> ReadResult<void> {
    // The reason an element failed is discarded here, so the result may be shorter than the array,
    // or empty, without any sign to the caller.
    if (auto option = read_session_config_option(element)) options.push_back(std::move(*option));
    return {};
  });
  if (!done) return std::unexpected(std::move(done).error());
  return options;
}

Json session_config_option_json(const SessionConfigOption& option) {
  Json out = Json::object();
  out["id"] = option.id;
  out["name"] = option.name;
  put_optional(out, "description", option.description);
  // Writes the text and not the kind, which lets an unknown category pass through unchanged. Code
  // that builds a category by hand must set text too; from_text sets both.
  if (option.category) out["category"] = option.category->text;
  if (const auto* select = option.select()) {
    out["type"] = "select";
    out["currentValue"] = select->current_value;
    Json choices = Json::array();
    // Grouping is kept, except that an empty list of groups is written as an empty array, which
    // read_select_choices reads back as a flat list.
    if (const auto* flat = std::get_if<std::vector<SessionConfigSelectOption>>(&select->options)) {
      for (const auto& choice : *flat) choices.push_back(choice_json(choice));
    } else {
      for (const auto& group : std::get<std::vector<SessionConfigSelectGroup>>(select->options)) {
        Json g = Json::object();
        g["group"] = group.group;
        g["name"] = group.name;
        Json inner = Json::array();
        for (const auto& choice : group.options) inner.push_back(choice_json(choice));
        g["options"] = std::move(inner);
        put_optional(g, "_meta", group.meta);
        choices.push_back(std::move(g));
      }
    }
    out["options"] = std::move(choices);
  } else {
    // Relies on the variant having just two alternatives. With a third one, the std::get below
    // would throw for it.
    out["type"] = "boolean";
    out["currentValue"] = std::get<SessionConfigBoolean>(option.kind).current_value;
  }
  put_optional(out, "_meta", option.meta);
  return out;
}

Json session_config_options_json(const std::vector<SessionConfigOption>& options) {
  Json out = Json::array();
  for (const auto& option : options) out.push_back(session_config_option_json(option));
  return out;
}

ReadResult<SessionModeState> read_session_mode_state(const Json& value) {
  return kModeStateTable.read(value);
}

// The modes array is written even when empty, because the reader requires "availableModes".
Json session_mode_state_json(const SessionModeState& state) {
  Json out = Json::object();
  out["currentModeId"] = state.current_mode_id;
  Json modes = Json::array();
  for (const auto& mode : state.available_modes) {
    Json m = Json::object();
    m["id"] = mode.id;
    m["name"] = mode.name;
    put_optional(m, "description", mode.description);
    put_optional(m, "_meta", mode.meta);
    modes.push_back(std::move(m));
  }
  out["availableModes"] = std::move(modes);
  put_optional(out, "_meta", state.meta);
  return out;
}

}  // namespace tarsk::acp::schema
