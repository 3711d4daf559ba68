#pragma once

// Roles: stored assistants with a name, a system prompt, an opening message
// and opening questions for an empty conversation, tags, an avatar, optional
// sampling values and four binding lists (MCP servers, skills, knowledge
// bases, memory namespaces). This header holds the records the interface
// sees and their JSON:
//
//   Role                  what every role command returns (20 snake_case keys)
//   RoleOpeningQuestion   one opening question: content and an optional title
//   read_opening_questions the wire list the interface sends: each element a
//                         plain string or an object {"title", "content"}
//
// The repository that stores roles is core/repo/role/role_repo.hpp; the
// inputs of create and update are in role_inputs.hpp.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/writer.hpp"

namespace tarsk::core {

// One opening question. `content` is the question itself; `title` a short
// one-line label, absent when there is none.
struct RoleOpeningQuestion {
  std::string content;
  std::optional<std::string> title;

  bool operator==(const RoleOpeningQuestion&) const = default;
};

// A role as the interface receives it. Texts are as stored (the repository
// trims them on write); `avatar_type` and `avatar_value` carry the defaults
// the read derives from the avatar; the sampling values are the stored
// doubles narrowed to 32 bits.
struct Role {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string system_prompt;
  std::optional<std::string> opening_message;
  std::vector<RoleOpeningQuestion> opening_questions;
  std::vector<std::string> tags;
  std::optional<std::string> avatar;
  std::optional<std::string> avatar_type;
  std::optional<std::string> avatar_value;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::vector<std::string> enabled_mcp_server_ids;
  std::vector<std::string> enabled_skill_names;
  std::vector<std::string> enabled_knowledge_base_ids;
  std::vector<std::string> enabled_memory_namespace_ids;
  std::string source_kind;
  std::optional<std::string> source_ref;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const Role&) const = default;
};

// ---- JSON written

// Writes one question as the object {"title": text or null, "content": text}
// (the form of a Role's list and of the stored versioned column). Defined
// for both writers of base/json/writer.hpp.
template <typename Writer>
void write_opening_question(const RoleOpeningQuestion& question, Writer& out);

// Writes the role as one object with its 20 keys in field order: null for an
// absent value, each opening question as above, `temperature` and `top_p` as
// the shortest decimal that reads back as the same 32-bit value (0.7) or null
// when that value is not finite, the times as integers. Defined for both
// writers.
template <typename Writer>
void write_role(const Role& role, Writer& out);

// The compact text of one role, and of a list of roles as a JSON array.
std::string role_json_text(const Role& role);
std::string roles_json_text(const std::vector<Role>& roles);

// A stored 64-bit sampling value as the record holds it: the nearest 32-bit
// float; a finite value beyond the float range becomes an infinity of its
// sign (written as null), NaN stays NaN.
float narrow_sampling_value(double value);

// ---- JSON read

// The element error of every opening-question form that fails.
inline constexpr std::string_view kOpeningQuestionWireError =
    "data did not match any variant of untagged enum RoleOpeningQuestionWire";

// Reads one question as the interface sends it: a string (the content as
// received, no title), or an object with a required string `content` (kept
// exactly as received) and a `title` that may be absent, null or a string
// (trimmed of Unicode white space; blank becomes no title). Keys other than
// these two are ignored; a repeated one is refused. Every failure, whatever
// its cause, is kOpeningQuestionWireError.
base::json::ReadResult<RoleOpeningQuestion> read_opening_question(
    const nlohmann::ordered_json& value);

// An array of such questions, in order; nothing dropped. Anything but an
// array is the reader's type error ("expected a sequence"); the first bad
// element fails the list with kOpeningQuestionWireError.
base::json::ReadResult<std::vector<RoleOpeningQuestion>> read_opening_questions(
    const nlohmann::ordered_json& value);

}  // namespace tarsk::core
