#pragma once

// How a role's opening questions are stored and read back. Two columns of
// `roles` hold them, always written together:
//   opening_questions_json     legacy: a compact JSON array of the contents,
//                              without titles ("[]" when there are none);
//   opening_questions_v2_json  versioned: {"version":2,"items":[{"title":
//                              text or null,"content":text},...]}; null in
//                              rows written before the column existed.
// A write stores both texts of one `validate_opening_questions` call; a read
// (`resolve_opening_questions`) picks the column to trust and logs what it
// had to repair as warnings on target `tarsk_core::repo::opening_questions`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "core/error.hpp"
#include "core/types/role/role.hpp"

namespace tarsk::core {

inline constexpr std::string_view kOpeningQuestionsLogTarget =
    "tarsk_core::repo::opening_questions";

// The two stored texts of one list.
struct OpeningQuestionTexts {
  std::string legacy_json;  // opening_questions_json
  std::string v2_json;      // opening_questions_v2_json
};

// Checks the questions in order and gives both stored texts of those kept.
// Each title and content is trimmed of Unicode white space (a blank title
// becomes none); a question left with neither is dropped. A question with a
// title must then have, in this order: no line feed or carriage return in
// the title (U+2028 is allowed), at most 80 characters (scalar values) of
// title, and a content that is not empty. The first question that fails ends
// the call with its Validation error:
//   "opening question title cannot contain newlines"
//   "opening question title is too long"
//   "opening question content cannot be empty"
//   "Invalid role list JSON: {why}" (a text that is not valid UTF-8)
// No questions gives "[]" and {"version":2,"items":[]}.
Result<OpeningQuestionTexts> validate_opening_questions(
    const std::vector<RoleOpeningQuestion>& questions);

// The versioned column's record: any key order, unknown keys ignored, both
// keys required, a repeated key refused; also the array form [version,
// items]. Items read as the interface's wire questions (a plain string is a
// question without a title). The reader's type error names "struct
// OpeningQuestionsV2".
struct OpeningQuestionsV2 {
  std::uint32_t version = 0;
  std::vector<RoleOpeningQuestion> items;
};
base::json::ReadResult<OpeningQuestionsV2> parse_opening_questions_v2(std::string_view text);

// The list a stored role shows. Each column is classified on its own:
//   legacy: blank (empty or white space), valid (an array of strings, each
//     taken as content exactly as stored, without titles) or invalid;
//   versioned: absent (null or blank), valid (reads, version 2) or invalid
//     (does not read: warning "invalid opening questions v2 JSON: {why}";
//     another version: warning "unknown opening questions v2 version;
//     ignoring v2 column" with the field `version`).
// Then:
//   both valid: the versioned questions when their contents equal the legacy
//     strings one for one (same count, byte for byte), else the legacy ones
//     with the warning "opening questions v2 projection mismatch; using
//     legacy content";
//   only the versioned one valid: its questions (an invalid legacy text logs
//     "opening questions legacy JSON invalid; recovering from v2");
//   only the legacy one valid: its questions (an invalid versioned text logs
//     "opening questions v2 JSON ignored; using legacy content");
//   legacy blank, versioned absent: no questions;
//   otherwise Validation "opening questions JSON is invalid".
// Nothing is written back.
Result<std::vector<RoleOpeningQuestion>> resolve_opening_questions(
    std::string_view legacy_json, const std::optional<std::string>& v2_json);

}  // namespace tarsk::core
