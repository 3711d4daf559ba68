/*
 * Keeps roles in one table and converts between its rows and the Role that callers see. Writing
 * trims the input, checks questions and context bindings, encodes lists as JSON texts and then
 * stores the row; create and update finish by reading it back through get. Reading decodes those
 * texts again, strictly for questions and context bindings, leniently for the other lists.
 * Connections are leased in short blocks that end before another function is handed the pool.
 */
#include "core/repo/role/role_repo.hpp"

#include <nlohmann/json.hpp>

#include <unordered_set>

#include "base/json/read.hpp"
#include "base/json/text.hpp"
#include "base/json/writer.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "core/entity/entity.hpp"
#include "core/entity/roles.hpp"
#include "core/repo/knowledge/knowledge_repo.hpp"
#include "core/repo/memory/memory_repo.hpp"
#include "core/repo/role/opening_questions.hpp"

namespace tarsk::core::role {
namespace {

namespace json = base::json;

// Stored when the input of a create names no source kind.
constexpr std::string_view kDefaultSourceKind = "local";
constexpr std::string_view kAvatarKindUrl = "url";
constexpr std::string_view kAvatarKindEmoji = "emoji";

std::string trimmed(std::string_view text) {
  return std::string(base::unicode::trim_white_space(text));
}

// The row holds doubles and the Role floats; a value that is not set stays not set.
std::optional<float> narrowed(const std::optional<double>& value) {
  if (!value) return std::nullopt;
  return narrow_sampling_value(*value);
}

// Shared by get, update and remove, so that an unknown id reads the same from each.
CoreError role_not_found(std::string_view id) {
  return CoreError::not_found("Role " + std::string(id));
}

// Ids whose lookup found nothing; any other failure of a lookup ends the
// walk with that error.
template <typename Lookup>
Result<std::vector<std::string>> missing_ids(const std::vector<std::string>& ids, Lookup lookup) {
  std::vector<std::string> missing;
  for (const auto& id : ids) {
    auto found = lookup(id);
    if (found) continue;
    // A failing database must not pass for a missing id, or the caller would be told that existing
    // bindings are gone.
    if (found.error().kind() != CoreError::Kind::NotFound) return std::unexpected(found.error());
    missing.push_back(id);
  }
  return missing;
}

nlohmann::ordered_json text_array(const std::vector<std::string>& list) {
  // Made an array explicitly: a default ordered_json is null, and an empty list would otherwise
  // come out as null instead of [].
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& text : list) out.push_back(text);
  return out;
}

}  // namespace

// ---- field helpers

std::optional<std::string> normalize_optional_text(const std::optional<std::string>& text) {
  // Blank text counts as no text: "  " gives none and " a " gives "a".
  if (!text) return std::nullopt;
  std::string value = trimmed(*text);
  if (value.empty()) return std::nullopt;
  return value;
}

// Returns the trimmed text, and names the field in the error, as in "name cannot be empty".
Result<std::string> require_text(std::string_view text, std::string_view field) {
  std::string value = trimmed(text);
  if (value.empty())
    return std::unexpected(CoreError::validation(std::string(field) + " cannot be empty"));
  return value;
}

// Keeps order and repeats: " a ", "" and "a" become "a", "a". The context binding lists use the
// function below, which also drops repeats.
std::vector<std::string> normalize_string_list(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) {
    std::string value = trimmed(entry);
    if (!value.empty()) out.push_back(std::move(value));
  }
  return out;
}

// Trims before comparing, so " k1", "k2" and "k1 " become "k1", "k2": the first occurrence keeps
// its place.
std::vector<std::string> normalize_context_binding_ids(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& entry : list) {
    std::string value = trimmed(entry);
    // The set takes a copy of the value, so the text can still be moved into the result
    // afterwards.
    if (value.empty() || !seen.insert(value).second) continue;
    out.push_back(std::move(value));
  }
  return out;
}

Result<std::string> encode_string_list(const std::vector<std::string>& list) {
  json::JsonTextWriter out;
  out.begin_array();
  for (const auto& text : list) {
    // Checked entry by entry before writing; one invalid text fails the whole list. Nothing is
    // trimmed here, so callers pass lists that are already normalized.
    if (auto valid = base::unicode::validate_utf8(text); !valid)
      return std::unexpected(
          CoreError::validation("Invalid role list JSON: " + valid.error().message()));
    out.string(text);
  }
  out.end_array();
  return out.take();
}

std::vector<std::string> decode_string_list(std::string_view text) {
  std::vector<std::string> list;
  auto read = json::read_text(text, [&](const json::Json& value) {
    return json::assign(list, value, json::read_string_list);
  });
  // An unreadable text gives an empty list instead of an error, so a damaged tags, server or skill
  // column does not keep the role from loading.
  if (!read) return {};
  return list;
}

// The strict counterpart of decode_string_list: an unreadable text is an error that names the
// column, so lost bindings are not mistaken for a role that has none.
Result<std::vector<std::string>> decode_context_binding_list(std::string_view text,
                                                             std::string_view field) {
  std::vector<std::string> list;
  auto read = json::read_text(text, [&](const json::Json& value) {
    return json::assign(list, value, json::read_string_list);
  });
  if (!read)
    return std::unexpected(CoreError::validation("Invalid role " + std::string(field) +
                                                 " JSON: " + read.error().message));
  return list;
}

// ---- reading

Result<Role> role_from_model(const RoleRow& row) {
  std::optional<std::string> default_kind;
  if (row.avatar) {
    // The kind is guessed from the start of the text: anything without one of these two lower-case
    // prefixes counts as an emoji.
    const bool is_url = row.avatar->starts_with("http://") || row.avatar->starts_with("https://");
    default_kind = std::string(is_url ? kAvatarKindUrl : kAvatarKindEmoji);
  }

  Role role;
  role.opening_questions =
      TRY(resolve_opening_questions(row.opening_questions_json, row.opening_questions_v2_json));
  role.tags = decode_string_list(row.tags_json);
  // The type and value columns win when set, and each falls back by itself. A row with only avatar
  // set to "X" reads as type "emoji" and value "X".
  role.avatar_type = row.avatar_type ? row.avatar_type : default_kind;
  role.avatar_value = row.avatar_value ? row.avatar_value : row.avatar;
  role.temperature = narrowed(row.temperature);
  role.top_p = narrowed(row.top_p);
  role.enabled_mcp_server_ids = decode_string_list(row.enabled_mcp_server_ids_json);
  role.enabled_skill_names = decode_string_list(row.enabled_skill_names_json);
  // Unlike the lists above, these can fail, and then the whole conversion fails with them.
  role.enabled_knowledge_base_ids = TRY(decode_context_binding_list(
      row.enabled_knowledge_base_ids_json, "enabled_knowledge_base_ids"));
  role.enabled_memory_namespace_ids = TRY(decode_context_binding_list(
      row.enabled_memory_namespace_ids_json, "enabled_memory_namespace_ids"));
  role.id = row.id;
  role.name = row.name;
  role.description = row.description;
  role.system_prompt = row.system_prompt;
  role.opening_message = row.opening_message;
  role.avatar = row.avatar;
  role.source_kind = row.source_kind;
  role.source_ref = row.source_ref;
  role.created_at = row.created_at;
  role.updated_at = row.updated_at;
  return role;
}

Result<std::vector<Role>> list(const DbPool& db) {
  std::vector<RoleRow> rows;
  {
    auto lease = TRY(db.acquire());
    // The rows are copied out while the lease is held; conversion needs no connection and runs
    // after it has been given back. The most recently updated role comes first.
    rows = TRY(
        entity::find<RoleRow>().order_by(entity::col(&RoleRow::updated_at) + " DESC").all(*lease));
  }
  std::vector<Role> roles;
  roles.reserve(rows.size());
  // One role that cannot be converted ends the listing with its error; roles are not skipped.
  for (const auto& row : rows) roles.push_back(TRY(role_from_model(row)));
  return roles;
}

Result<Role> get(const DbPool& db, std::string_view id) {
  std::optional<RoleRow> row;
  {
    auto lease = TRY(db.acquire());
    row = TRY(entity::find_by_id<RoleRow>(*lease, std::string(id)));
  }
  // An id without a row is reported as not found. A row that exists can still fail in the
  // conversion that follows.
  if (!row) return std::unexpected(role_not_found(id));
  return role_from_model(*row);
}

// ---- writing

Result<void> check_role_context_bindings(const DbPool& db,
                                         const std::vector<std::string>& knowledge_base_ids,
                                         const std::vector<std::string>& memory_namespace_ids) {
  // Both lists are walked to the end before anything is reported, so one error carries the missing
  // ids of both. The lookups are handed the pool, and create and update hold no lease of their own
  // while calling this.
  const auto missing_bases = TRY(missing_ids(
      knowledge_base_ids, [&](const std::string& id) { return get_knowledge_base(db, id); }));
  const auto missing_namespaces = TRY(missing_ids(
      memory_namespace_ids, [&](const std::string& id) { return get_memory_namespace(db, id); }));
  if (missing_bases.empty() && missing_namespaces.empty()) return {};
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  // Both keys are set even when only one list has gaps; the other is then an empty array.
  args["missing_knowledge_base_ids"] = text_array(missing_bases);
  args["missing_memory_namespace_ids"] = text_array(missing_namespaces);
  return std::unexpected(CoreError::coded("ROLE_CONTEXT_BINDINGS_MISSING", args));
}

Result<Role> create(const DbPool& db, const CreateRoleInput& in) {
  const std::string id = new_uuid();
  // Read once for both timestamps, so a new role has equal creation and update times.
  const std::int64_t now = base::time::now_unix_seconds();

  const auto avatar_type = normalize_optional_text(in.avatar_type);
  const auto avatar_value = normalize_optional_text(in.avatar_value);
  auto avatar = normalize_optional_text(in.avatar);
  // An emoji given only as type and value is copied to avatar as well: type "emoji" with value "X"
  // and no avatar stores "X" in both columns. For other types avatar stays empty.
  if (!avatar && avatar_type == kAvatarKindEmoji && avatar_value) avatar = avatar_value;

  // The order of the checks decides which error is reported when several apply: questions first,
  // then context bindings, then name and system prompt. A blank name together with an unknown
  // knowledge base reports the bindings.
  const OpeningQuestionTexts questions = TRY(validate_opening_questions(in.opening_questions));

  const auto knowledge_base_ids = normalize_context_binding_ids(in.enabled_knowledge_base_ids);
  const auto memory_namespace_ids = normalize_context_binding_ids(in.enabled_memory_namespace_ids);
  TRY(check_role_context_bindings(db, knowledge_base_ids, memory_namespace_ids));

  const std::string name = TRY(require_text(in.name, "name"));
  const auto description = normalize_optional_text(in.description);
  const std::string system_prompt = TRY(require_text(in.system_prompt, "system_prompt"));
  const auto opening_message = normalize_optional_text(in.opening_message);
  const std::string tags = TRY(encode_string_list(normalize_string_list(in.tags)));
  const std::string mcp_server_ids =
      TRY(encode_string_list(normalize_string_list(in.enabled_mcp_server_ids)));
  const std::string skill_names =
      TRY(encode_string_list(normalize_string_list(in.enabled_skill_names)));
  // These ids were normalized before the bindings check, so the ids stored are exactly the ids
  // checked.
  const std::string knowledge_bases = TRY(encode_string_list(knowledge_base_ids));
  const std::string memory_namespaces = TRY(encode_string_list(memory_namespace_ids));

  using R = RoleRow;
  entity::Active<R> row;
  row.set(&R::id, id);
  row.set(&R::name, name);
  row.set(&R::description, description);
  row.set(&R::system_prompt, system_prompt);
  row.set(&R::opening_message, opening_message);
  row.set(&R::opening_questions_json, questions.legacy_json);
  row.set(&R::opening_questions_v2_json, std::optional<std::string>(questions.v2_json));
  row.set(&R::tags_json, tags);
  row.set(&R::avatar, avatar);
  row.set(&R::avatar_type, avatar_type);
  row.set(&R::avatar_value, avatar_value);
  row.set(&R::temperature, in.temperature);
  row.set(&R::top_p, in.top_p);
  row.set(&R::enabled_mcp_server_ids_json, mcp_server_ids);
  row.set(&R::enabled_skill_names_json, skill_names);
  row.set(&R::enabled_knowledge_base_ids_json, knowledge_bases);
  row.set(&R::enabled_memory_namespace_ids_json, memory_namespaces);
  // Stored as given, without trimming; the default applies only when it is absent. The source
  // reference on the next line is trimmed, and blank becomes none.
  row.set(&R::source_kind, in.source_kind.value_or(std::string(kDefaultSourceKind)));
  row.set(&R::source_ref, normalize_optional_text(in.source_ref));
  row.set(&R::created_at, now);
  row.set(&R::updated_at, now);
  {
    auto lease = TRY(db.acquire());
    TRY(entity::insert(*lease, row));
  }
  // Runs after the insert's lease has ended, because get takes its own. The caller receives the
  // role as it reads from the table.
  return get(db, id);
}

Result<Role> update(const DbPool& db, std::string_view id, const UpdateRoleInput& in) {
  std::optional<RoleRow> stored;
  {
    auto lease = TRY(db.acquire());
    stored = TRY(entity::find_by_id<RoleRow>(*lease, std::string(id)));
  }
  // Checked before any of the input, so an unknown id is reported as not found even when the input
  // is invalid too.
  if (!stored) return std::unexpected(role_not_found(id));

  using R = RoleRow;
  // Begins with the stored values; the code below sets a column only when the input gives it,
  // apart from the update time.
  auto row = entity::Active<R>::unchanged(std::move(*stored));
  // A given optional text: trimmed, and cleared when null or blank.
  const auto set_optional_text = [&](std::optional<std::string> R::*column,
                                     const Tristate<std::string>& given) {
    // Two levels are at work: the outer test asks whether the field was given at all, and the
    // inner optional may still be null. Leaving a field out keeps the stored text, while null or "
    // " clears it.
    if (given) row.set(column, normalize_optional_text(*given));
  };
  const auto set_list = [&](std::string R::*column,
                            const std::optional<std::vector<std::string>>& given) -> Result<void> {
    // Absent leaves the column alone, but a given empty list is stored as "[]" and so clears it.
    if (!given) return {};
    std::string encoded = TRY(encode_string_list(normalize_string_list(*given)));
    row.set(column, std::move(encoded));
    return {};
  };

  // A given name that is blank is an error, not a way to clear it; the same goes for the system
  // prompt.
  if (in.name) {
    std::string name = TRY(require_text(*in.name, "name"));
    row.set(&R::name, std::move(name));
  }
  set_optional_text(&R::description, in.description);
  if (in.system_prompt) {
    std::string system_prompt = TRY(require_text(*in.system_prompt, "system_prompt"));
    row.set(&R::system_prompt, std::move(system_prompt));
  }
  set_optional_text(&R::opening_message, in.opening_message);
  if (in.opening_questions) {
    OpeningQuestionTexts questions = TRY(validate_opening_questions(*in.opening_questions));
    // Both columns must change together. With only one replaced, the next read would find them out
    // of step and fall back to contents without titles.
    row.set(&R::opening_questions_json, std::move(questions.legacy_json));
    row.set(&R::opening_questions_v2_json,
            std::optional<std::string>(std::move(questions.v2_json)));
  }
  TRY(set_list(&R::tags_json, in.tags));
  // The three avatar columns are set independently here; the copy of an emoji value into avatar
  // that create makes is not repeated.
  set_optional_text(&R::avatar, in.avatar);
  set_optional_text(&R::avatar_type, in.avatar_type);
  set_optional_text(&R::avatar_value, in.avatar_value);
  if (in.temperature) row.set(&R::temperature, *in.temperature);
  if (in.top_p) row.set(&R::top_p, *in.top_p);
  TRY(set_list(&R::enabled_mcp_server_ids_json, in.enabled_mcp_server_ids));
  TRY(set_list(&R::enabled_skill_names_json, in.enabled_skill_names));

  // The context lists: checked together when either is given, the one not
  // given standing in as empty so that its stored ids are not checked again.
  std::optional<std::vector<std::string>> knowledge_base_ids;
  std::optional<std::vector<std::string>> memory_namespace_ids;
  if (in.enabled_knowledge_base_ids)
    knowledge_base_ids = normalize_context_binding_ids(*in.enabled_knowledge_base_ids);
  if (in.enabled_memory_namespace_ids)
    memory_namespace_ids = normalize_context_binding_ids(*in.enabled_memory_namespace_ids);
  if (knowledge_base_ids || memory_namespace_ids) {
    TRY(check_role_context_bindings(db, knowledge_base_ids.value_or(std::vector<std::string>{}),
                                    memory_namespace_ids.value_or(std::vector<std::string>{})));
    if (knowledge_base_ids) {
      std::string encoded = TRY(encode_string_list(*knowledge_base_ids));
      row.set(&R::enabled_knowledge_base_ids_json, std::move(encoded));
    }
    if (memory_namespace_ids) {
      std::string encoded = TRY(encode_string_list(*memory_namespace_ids));
      row.set(&R::enabled_memory_namespace_ids_json, std::move(encoded));
    }
  }

  // Set even when no other field was given, so an empty update still moves the role to the front
  // of list.
  row.set(&R::updated_at, base::time::now_unix_seconds());
  {
    auto lease = TRY(db.acquire());
    TRY(entity::update(*lease, row));
  }
  return get(db, id);
}

Result<void> remove(const DbPool& db, std::string_view id) {
  auto lease = TRY(db.acquire());
  // The count of deleted rows tells whether the role existed, so no lookup is needed first.
  // Removing the same id twice gives not found the second time.
  if (TRY(entity::delete_by_id<RoleRow>(*lease, std::string(id))) == 0)
    return std::unexpected(role_not_found(id));
  return {};
}

}  // namespace tarsk::core::role
