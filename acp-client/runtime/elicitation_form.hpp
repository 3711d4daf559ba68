#pragma once

// An elicitation form turned into questions for the user: the checks a form
// must pass, the questions built from its properties, and the payload the
// interface shows.
//
// Checks, first failure declines the form:
//   message over 16384 characters          "elicitation message is too large"
//   not 1 to 64 properties                 "elicitation form must contain
//                                           between 1 and 64 properties"
//   schema title/description too long      "elicitation schema contains
//                                           oversized text"
//   an id twice in `required`              "elicitation schema contains
//                                           duplicate required fields"
//   a `required` id that is no property    "elicitation schema requires an
//                                           unknown property"
//   each property by ascending id: its own checks (id, texts, options,
//   bounds, pattern compiled with RE2, default validated as an answer),
//   then a free-text field filed under its question ("duplicate elicitation
//   other field for `{questionId}`"); after the questions are built, a
//   free-text field no question took: "elicitation other field references a
//   missing question".
//
// A property is the free-text field of question q when its "_meta" has
// codex.isOtherAnswer true with codex.questionId q, or (only when that flag
// is not true) _askUserQuestionCustomAnswer.isCustomAnswer true with its
// questionId q. codex.isSecret makes a question secret, codex.isOther makes
// it required.
//
// Options: text with oneOf (const, title, description), text with enum
// (each entry), boolean ("true", "false"), multi-select items (enum entries,
// or anyOf's consts and titles); none for free text, number and integer.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp-client/runtime/answer_validation.hpp"
#include "acp-client/runtime/runtime_event.hpp"
#include "acp-client/schema/elicitation.hpp"

namespace tarsk::acp {

struct ElicitationOption {
  std::string value;
  std::string label;
  std::optional<std::string> description;
  bool operator==(const ElicitationOption&) const = default;
};

struct ElicitationOtherField {
  ElicitationProperty schema;
  std::string id;
};

struct ElicitationQuestion {
  ElicitationProperty schema;
  std::optional<ElicitationOtherField> other_field;
  std::string id;
  std::string title;
  std::vector<ElicitationOption> options;
  bool required = false;
  bool secret = false;

  bool multi_select() const { return schema.kind == ElicitationProperty::Kind::MultiSelect; }
};

std::expected<std::vector<ElicitationOption>, std::string> build_question_options(
    std::string_view id, const ElicitationProperty& property);
std::optional<std::string> other_answer_target(const ElicitationProperty& property);

// The checks and the questions, in ascending property id.
std::expected<std::vector<ElicitationQuestion>, std::string> build_elicitation_form(
    const std::string& message, const schema::ElicitationSchema& schema);

// "answer:{question}:{option}" for every option of every question.
std::vector<InteractionOption> form_interaction_options(
    const std::vector<ElicitationQuestion>& questions);

// {"kind": "elicitation_form", "message", "questions": [...]}.
base::json::Json render_form_payload(const std::vector<ElicitationQuestion>& questions,
                                     const std::string& message);

}  // namespace tarsk::acp
