#pragma once

// Questionnaires: what the interface answers with, and the two agent forms
// of a multiple-choice questionnaire.
//
// AcpQuestionnaireAnswer (an element of `answers`): {"questionIndex"
// (required), "selectedOptionIndexes" (default []), "otherText"}, or the array
// [questionIndex, selectedOptionIndexes, otherText] of one to three
// elements; unknown keys are ignored. QuestionnaireOutcome: "accepted",
// "declined", "chat_about_this", "skip_interview", "cancelled".
//
// Qwen Code's questions (in a permission request's tool call):
// QwenQuestion {"header" (default ""), "question" (required), "multiSelect"
// (default false), "options" (default [])}, QwenQuestionOption {"label"
// (required), "description"}; either also as an array in that order.
//
// Grok's ask-user questionnaire: `grok_questionnaire_options` labels every
// option "answer:{question}:{option}" (kind "AllowOnce");
// `grok_answers_to_response` turns the user's answer into the reply:
//   cancelled            {"outcome": "cancelled"}
//   accepted             "answers": question → chosen labels in option order
//                        (["Other"] for a free text alone), "annotations":
//                        question → {"preview" of the first selected option
//                        of a single-choice question, "notes": the free text
//                        trimmed}, only when some question has one
//   chat_about_this,
//   skip_interview       "partial_answers": question → labels joined by ", ",
//                        or "Other" for a free text alone
// Questions with neither a selection nor a free text are left out; a
// question text met twice keeps its first place and takes the later value.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "acp-client/runtime/grok_wire.hpp"
#include "acp-client/runtime/runtime_event.hpp"
#include "base/json/read.hpp"

namespace tarsk::acp {

enum class QuestionnaireOutcome { Accepted, Declined, ChatAboutThis, SkipInterview, Cancelled };
std::string_view questionnaire_outcome_text(QuestionnaireOutcome outcome);
base::json::ReadResult<QuestionnaireOutcome> read_questionnaire_outcome(
    const base::json::Json& value);

struct AcpQuestionnaireAnswer {
  std::uint64_t question_index = 0;
  std::vector<std::uint64_t> selected_option_indexes;
  std::optional<std::string> other_text;
  bool operator==(const AcpQuestionnaireAnswer&) const = default;
};
base::json::ReadResult<std::vector<AcpQuestionnaireAnswer>> read_questionnaire_answers(
    const base::json::Json& value);

// What a questionnaire's one-shot channel carries to a Grok handler.
struct QuestionnaireAnswer {
  QuestionnaireOutcome outcome = QuestionnaireOutcome::Cancelled;
  std::vector<AcpQuestionnaireAnswer> answers;
};

// The check of one selected index against a question's `option_count`
// options: "option index {index} was selected more than once", "option
// index {index} is out of range for question {question}"; else the index is
// recorded in `seen`.
std::expected<void, std::string> check_option_index(std::uint64_t index,
                                                    std::set<std::uint64_t>& seen,
                                                    std::size_t option_count,
                                                    std::uint64_t question_index);

struct QwenQuestionOption {
  std::string label;
  std::optional<std::string> description;
  bool operator==(const QwenQuestionOption&) const = default;
};

struct QwenQuestion {
  std::string header;
  std::string question;
  bool multi_select = false;
  std::vector<QwenQuestionOption> options;
  bool operator==(const QwenQuestion&) const = default;
};

base::json::ReadResult<std::vector<QwenQuestion>> read_qwen_questions(
    const base::json::Json& value);
// {"kind": "ask_user_question", "questions": [...]}.
base::json::Json qwen_questionnaire_payload(const std::vector<QwenQuestion>& questions);

std::vector<InteractionOption> grok_questionnaire_options(
    const std::vector<GrokQuestion>& questions);
GrokAskUserResponse grok_answers_to_response(const std::vector<GrokQuestion>& questions,
                                             const QuestionnaireAnswer& answer);

}  // namespace tarsk::acp
