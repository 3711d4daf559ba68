/*
 * Turns the JSON sent for creating or editing a role into typed inputs by way of two constant
 * tables. Creation fills plain and optional members and insists on four keys. Editing must also
 * tell a missing key from a null, so its table is built from two helpers: one treats both as no
 * change, the other takes null as a request to clear. The two read functions just run the matching
 * table and pass on its result or error.
 */
#include "core/types/role/role_inputs.hpp"

#include "base/json/read.hpp"
#include "base/json/record_table.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;
using json::member;

// A keep-or-set member: null and a missing key both leave it absent.
template <auto Member, auto Read>
constexpr json::MemberField<UpdateRoleInput> keep_or_set(std::string_view name) {
  // `read_nullable` lets null through as no value, so `{"name":null}` and `{}` both leave the
  // member empty. Used for members that an edit can replace but not clear.
  return member<Member, json::read_nullable<Read>>({name});
}

// A keep-clear-or-set member: null clears, a value sets.
template <auto Member, auto Read>
constexpr json::MemberField<UpdateRoleInput> keep_clear_or_set(std::string_view name) {
  // Member and reader are template arguments, so the lambda needs no captures. A missing key
  // leaves the member as it was constructed, which stands for keep.
  return {{name}, [](UpdateRoleInput& in, const json::Json& value) -> json::ReadResult<void> {
            auto& out = in.*Member;
            if (json::is_null(value)) {
              // Emplacing without a value records a clear, which differs from leaving the member
              // untouched: `{"description":null}` clears the description, `{}` keeps it.
              out.emplace();
              return {};
            }
            auto read = Read(value);
            // Returns before the member is touched, so a value of the wrong type is never recorded
            // as a clear or a set.
            if (!read) return std::unexpected(std::move(read).error());
            out.emplace(std::move(*read));
            return {};
          }};
}

using C = CreateRoleInput;
// `true` marks the four required keys. The binding lists are not required, yet they use the plain
// list reader: leaving the key out gives an empty list, while null is an error. The sampling
// values are read as doubles here, not as the 32-bit floats of `Role`.
constexpr auto kCreateRoleTable = json::record_table<C>(
    "CreateRoleInput",
    {
        member<&C::name, json::read_string>({"name", true}),
        member<&C::description, json::read_optional_string>({"description"}),
        member<&C::system_prompt, json::read_string>({"system_prompt", true}),
        member<&C::opening_message, json::read_optional_string>({"opening_message"}),
        member<&C::opening_questions, read_opening_questions>({"opening_questions", true}),
        member<&C::tags, json::read_string_list>({"tags", true}),
        member<&C::avatar, json::read_optional_string>({"avatar"}),
        member<&C::avatar_type, json::read_optional_string>({"avatar_type"}),
        member<&C::avatar_value, json::read_optional_string>({"avatar_value"}),
        member<&C::temperature, json::read_optional_f64>({"temperature"}),
        member<&C::top_p, json::read_optional_f64>({"top_p"}),
        member<&C::enabled_mcp_server_ids, json::read_string_list>({"enabled_mcp_server_ids"}),
        member<&C::enabled_skill_names, json::read_string_list>({"enabled_skill_names"}),
        member<&C::enabled_knowledge_base_ids, json::read_string_list>(
            {"enabled_knowledge_base_ids"}),
        member<&C::enabled_memory_namespace_ids, json::read_string_list>(
            {"enabled_memory_namespace_ids"}),
        member<&C::source_kind, json::read_optional_string>({"source_kind"}),
        member<&C::source_ref, json::read_optional_string>({"source_ref"}),
    },
    /*positional=*/false);

using U = UpdateRoleInput;
// No key is required, so `{}` is a valid edit that changes nothing. The helper must match the
// member's type: `keep_or_set` for `std::optional`, `keep_clear_or_set` for `Tristate`.
// `source_kind` and `source_ref` have no entry, so an edit that sends them leaves a role's source
// alone. An empty list is a value, not an absence: `{"tags":[]}` replaces the tags with none.
constexpr auto kUpdateRoleTable = json::record_table<U>(
    "UpdateRoleInput",
    {
        keep_or_set<&U::name, json::read_string>("name"),
        keep_clear_or_set<&U::description, json::read_string>("description"),
        keep_or_set<&U::system_prompt, json::read_string>("system_prompt"),
        keep_clear_or_set<&U::opening_message, json::read_string>("opening_message"),
        keep_or_set<&U::opening_questions, read_opening_questions>("opening_questions"),
        keep_or_set<&U::tags, json::read_string_list>("tags"),
        keep_clear_or_set<&U::avatar, json::read_string>("avatar"),
        keep_clear_or_set<&U::avatar_type, json::read_string>("avatar_type"),
        keep_clear_or_set<&U::avatar_value, json::read_string>("avatar_value"),
        keep_clear_or_set<&U::temperature, json::read_f64>("temperature"),
        keep_clear_or_set<&U::top_p, json::read_f64>("top_p"),
        keep_or_set<&U::enabled_mcp_server_ids, json::read_string_list>("enabled_mcp_server_ids"),
        keep_or_set<&U::enabled_skill_names, json::read_string_list>("enabled_skill_names"),
        keep_or_set<&U::enabled_knowledge_base_ids, json::read_string_list>(
            "enabled_knowledge_base_ids"),
        keep_or_set<&U::enabled_memory_namespace_ids, json::read_string_list>(
            "enabled_memory_namespace_ids"),
    },
    /*positional=*/false);

}  // namespace

// Checks just the shape and types of the JSON; an empty `name` passes, since nothing here looks at
// the content of texts.
json::ReadResult<CreateRoleInput> read_create_role_input(const json::Json& value) {
  return kCreateRoleTable.read(value);
}

// The result describes changes, not a whole role: it has to be applied to a stored role, member by
// member.
json::ReadResult<UpdateRoleInput> read_update_role_input(const json::Json& value) {
  return kUpdateRoleTable.read(value);
}

}  // namespace tarsk::core
