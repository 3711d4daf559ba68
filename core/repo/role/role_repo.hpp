#pragma once

// The role repository: the only code that reads and writes the `roles`
// table. Every operation takes the database pool and returns its result or a
// CoreError, whose display text the role commands answer unchanged.
//
//   role::list(db)               every role, newest `updated_at` first
//   role::get(db, id)            one role; NotFound "Role {id}"
//   role::create(db, input)      a new role, read back through `get`
//   role::update(db, id, input)  an edit of the given fields, read back
//   role::remove(db, id)         the row deleted; NotFound "Role {id}"
//
// Writes normalise what they store through the field helpers below (texts
// trimmed of Unicode white space, lists cleaned) and check that every bound
// knowledge base and memory namespace exists. Reads turn a row into a Role
// with `role_from_model`. Nothing is cached and no lock is taken: concurrent
// calls are ordered by the pool and SQLite alone.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/error.hpp"
#include "core/types/role/role.hpp"
#include "core/types/role/role_inputs.hpp"

namespace tarsk::core {
struct RoleRow;  // core/entity/roles.hpp
}  // namespace tarsk::core

namespace tarsk::core::role {

// ---- field helpers (pure)

// The text trimmed; none when it was none or is empty once trimmed.
std::optional<std::string> normalize_optional_text(const std::optional<std::string>& text);

// The text trimmed; Validation "{field} cannot be empty" when nothing is
// left. The fields are "name" and "system_prompt".
Result<std::string> require_text(std::string_view text, std::string_view field);

// Each entry trimmed, empty entries dropped; order and repeats kept (tags,
// MCP server ids, skill names).
std::vector<std::string> normalize_string_list(const std::vector<std::string>& list);

// Each entry trimmed, empty entries dropped, and an entry equal (exactly,
// case included) to an earlier one dropped: the first occurrence wins
// (knowledge base and memory namespace ids).
std::vector<std::string> normalize_context_binding_ids(const std::vector<std::string>& list);

// The compact JSON array of the texts ("[]" when empty); Validation "Invalid
// role list JSON: {why}" for a text that is not valid UTF-8.
Result<std::string> encode_string_list(const std::vector<std::string>& list);

// The strings of a stored JSON array of strings; an empty list for any other
// text (tags, MCP server ids, skill names).
std::vector<std::string> decode_string_list(std::string_view text);

// The strings of a stored JSON array of strings; otherwise Validation
// "Invalid role {field} JSON: {reader's message}". The fields are
// "enabled_knowledge_base_ids" and "enabled_memory_namespace_ids".
Result<std::vector<std::string>> decode_context_binding_list(std::string_view text,
                                                             std::string_view field);

// ---- reading

// The Role of a stored row:
//   - `avatar_type` when null: "url" for an avatar beginning exactly with
//     "http://" or "https://" (case-sensitive), "emoji" for any other avatar,
//     null without one; `avatar_value` when null: the avatar;
//   - opening questions from `resolve_opening_questions`;
//   - tags, MCP server ids and skill names decoded leniently;
//   - knowledge base and memory namespace ids decoded strictly;
//   - the sampling values narrowed to 32 bits (`narrow_sampling_value`).
// Fails with the opening questions' or a context list's Validation error.
Result<Role> role_from_model(const RoleRow& row);

// Every role, ordered by `updated_at` descending (equal times in no fixed
// order). A row that cannot be read or converted fails the whole list.
Result<std::vector<Role>> list(const DbPool& db);

// The role whose id equals `id` exactly (no trimming, case-sensitive);
// NotFound "Role {id}" without one, else role_from_model's error.
Result<Role> get(const DbPool& db, std::string_view id);

// ---- writing

// Checks that every id names a stored knowledge base (first) and memory
// namespace (second), one lookup at a time in list order; empty lists need
// no lookup. Ids whose lookup finds nothing are collected; a lookup that
// fails otherwise ends the check at once with that error. Any missing id
// gives the coded error ROLE_CONTEXT_BINDINGS_MISSING with both arrays, in
// this order, each in input order (empty where nothing is missing):
//   {"code":"ROLE_CONTEXT_BINDINGS_MISSING","args":{
//     "missing_knowledge_base_ids":[...],"missing_memory_namespace_ids":[...]}}
// The check and a later write are separate statements: a binding removed in
// between goes unnoticed.
Result<void> check_role_context_bindings(const DbPool& db,
                                         const std::vector<std::string>& knowledge_base_ids,
                                         const std::vector<std::string>& memory_namespace_ids);

// Stores a new role and returns it as `get` reads it. Steps, in order (the
// first failure ends it, and nothing is written before the insert):
//   1. a new id (new_uuid) and the time (Unix seconds, both times alike);
//   2. avatar, avatar_type and avatar_value normalised; with no avatar, an
//      avatar_type of exactly "emoji" and an avatar_value, the avatar becomes
//      the avatar_value;
//   3. opening questions validated (their Validation errors);
//   4. the two context lists normalised and checked (the coded error, or a
//      lookup's error);
//   5. name, then system_prompt required ("{field} cannot be empty");
//   6. the other texts normalised, the lists normalised and encoded;
//      source_kind stored as given, untrimmed ("" stays ""), "local" when
//      none; the sampling values as given, unchecked;
//   7. one insert of all columns (its Database error);
//   8. the read-back (its error; the row then stays stored).
Result<Role> create(const DbPool& db, const CreateRoleInput& input);

// Applies the given fields of `input` to the stored role and returns it as
// `get` reads it. In order:
//   1. the row with that exact id; NotFound "Role {id}" (before any content
//      check);
//   2. name (require_text), description, system_prompt (require_text),
//      opening_message, opening_questions (validated; both columns set),
//      tags, avatar, avatar_type, avatar_value (each from its own key only:
//      no emoji fallback here), temperature, top_p, MCP server ids, skill
//      names, then the context lists: normalised and, when at least one is
//      given, checked with an empty list standing in for the other;
//      a blank optional text clears its column like null;
//   3. updated_at set to now, also when no field is given;
//   4. one UPDATE of exactly the columns set (never id, source_kind,
//      source_ref or created_at); a row deleted meanwhile is a Database
//      error;
//   5. the read-back.
// Every failure before the write leaves the row as it was, updated_at
// included.
Result<Role> update(const DbPool& db, std::string_view id, const UpdateRoleInput& input);

// Deletes the role with that exact id in one statement; NotFound "Role
// {id}" when no row went (so of two concurrent deletes one fails). No other
// table refers to a role.
Result<void> remove(const DbPool& db, std::string_view id);

}  // namespace tarsk::core::role
