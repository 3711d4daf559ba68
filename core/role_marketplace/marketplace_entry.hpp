#pragma once

// The role marketplace: ready-made assistants offered by two public prompt
// collections, searched and installed as roles. This header holds the
// records every part of it shares:
//
//   RoleMarketplaceSource   one source as the interface lists it
//   RoleMarketplaceEntry    one ready-made assistant of a source
//   the listing             what a search answers for one entry (13
//                           snake_case keys, with the installed mark)
//   marketplace_role_input  the CreateRoleInput an install stores
//
// The loaders of the two sources are in marketplace_loaders.hpp, the
// per-field rules and the filter in marketplace_fields.hpp, the built-in
// sample index in builtin_index.hpp.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json/error.hpp"
#include "core/types/role/role.hpp"
#include "core/types/role/role_inputs.hpp"

namespace tarsk::core {

// The two source keys. `velmora` is the default: a source id that is blank
// once trimmed stands for it.
inline constexpr std::string_view kVelmoraSource = "velmora";
inline constexpr std::string_view kQandorSource = "qandor-zh";

struct RoleMarketplaceSource {
  std::string_view id;
  std::string_view name;
  bool is_default = false;
};

// The fixed list, always in this order: velmora ("Velmora", the default),
// then qandor-zh ("Qandor 中文").
std::vector<RoleMarketplaceSource> role_marketplace_sources();

// The list as the interface receives it, compact:
// [{"id":"velmora","name":"Velmora","default":true},{"id":"qandor-zh",...}]
std::string role_marketplace_sources_json_text();

// Whether `id` is, exactly and with case, the id of a listed source.
bool is_role_marketplace_source(std::string_view id);

struct RoleMarketplaceEntry {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> system_prompt;
  std::optional<std::string> opening_message;
  std::optional<std::vector<RoleOpeningQuestion>> opening_questions;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> avatar;
  std::optional<std::string> avatar_type;
  std::optional<std::string> avatar_value;
  std::optional<double> temperature;
  std::optional<double> top_p;
  // The source that produced the entry, and the entry's reference in it
  // ("velmora://{slug}", "qandor-zh://{act}").
  std::string source_kind;
  std::string source_ref;
  // The source under which the entry is listed and filtered.
  std::string marketplace_source = std::string(kVelmoraSource);

  bool operator==(const RoleMarketplaceEntry&) const = default;
};

// Reads an entry written as a JSON object with camelCase keys: `id`,
// `name`, `sourceKind` and `sourceRef` required strings; `description`,
// `systemPrompt`, `openingMessage`, `avatar`, `avatarType`, `avatarValue`
// optional strings, `openingQuestions` the interface's wire questions,
// `tags` strings, `temperature` and `topP` numbers, where null counts as
// absent; `marketplaceSource` a string, velmora when absent. Unknown keys
// are ignored; a repeated key or a value of the wrong type is refused with
// the reader's message.
base::json::ReadResult<RoleMarketplaceEntry> read_role_marketplace_entry(
    const nlohmann::ordered_json& value);

// An index: an object whose required key `roles` holds a list of entries.
base::json::ReadResult<std::vector<RoleMarketplaceEntry>> read_role_marketplace_index(
    const nlohmann::ordered_json& value);

// The entries as a search answers them: a JSON array of objects with the
// keys id, name, description, tags, avatar, avatar_type, avatar_value,
// temperature, top_p, source_kind, source_ref, marketplace_source and
// installed, in this order. Absent texts are null, absent tags []; the
// sampling values are narrowed to 32-bit floats and written in their
// shortest form (0.7), null when absent or not finite; `installed` holds
// when `installed_refs` has the entry's source_ref (exactly). The system
// prompt, opening message and opening questions are not part of it.
std::string role_marketplace_listings_json_text(
    const std::vector<RoleMarketplaceEntry>& entries,
    const std::unordered_set<std::string>& installed_refs);

// The new role an install stores for the entry: its texts, avatar and
// sampling values as they are, opening questions and tags (empty lists when
// absent), its source kind and reference; no bindings. The entry's id and
// marketplace source are not kept. Nothing is checked here: the role
// repository trims and validates on create.
CreateRoleInput marketplace_role_input(const RoleMarketplaceEntry& entry);

}  // namespace tarsk::core
