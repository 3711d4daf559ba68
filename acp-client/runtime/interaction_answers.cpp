/*
 * Checks a user's answer to a waiting interaction, turns it into the reply its family expects, and
 * passes it through a one-shot channel to the handler that waits for it. The two respond functions
 * do look-up, checks, hand-over and removal inside one with_lock call, and the entry then leaves
 * the lock in an AnswerEnded, from which finish_answer sends the terminal event. Checks come
 * before the channel is touched, because a channel can be used once. Cancelling needs neither
 * checks nor channel and goes from removal straight to the event.
 */
#include "acp-client/runtime/interaction_answers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "base/unicode.hpp"

namespace tarsk::acp {
namespace {

using base::json::Json;
using Entries = std::unordered_map<std::string, PendingInteraction>;
using Failure = std::unexpected<std::string>;

// The same six bullets whatever the answer's length, so the summary does not give the length away
// either.
constexpr std::string_view kSecretShown = "\u2022\u2022\u2022\u2022\u2022\u2022";

// What a successful answer leaves to do once the lock is released.
struct AnswerEnded {
  // Moved out of the registry, not pointed to: the map node is erased before the lock is released,
  // while the event still needs the entry's sender, kind and tool call id.
  PendingInteraction entry;
  InteractionCloseReason reason = InteractionCloseReason::Selected;
  std::optional<InteractionOption> selected;
};

// Takes the ended interaction by value, so the entry, with any sender left unused in it, is
// destroyed when this returns, after the event has been emitted. The option pointer refers into
// that same local value.
void finish_answer(const std::string& request_id, AnswerEnded ended) {
  emit_interaction_terminal(ended.entry.events, request_id, ended.entry.kind,
                            ended.entry.tool_call_id, ended.reason,
                            ended.selected ? &*ended.selected : nullptr);
}

// Text of nothing but white space counts as no text: "  ok " gives "ok", while "   " gives
// nullopt. The checkers rely on this, so a blank free-form field never counts as an answer to a
// question.
std::optional<std::string> answer_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = base::unicode::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string join_answer_parts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    // The separator depends on what is already in out, not on the position, so empty leading parts
    // leave no trace: {"", "b"} joined with ", " gives "b".
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// The answers by question index: each index below `count` and given once.
std::expected<std::map<std::uint64_t, const AcpQuestionnaireAnswer*>, std::string>
index_answers_by_question(const std::vector<AcpQuestionnaireAnswer>& answers, std::size_t count) {
  // The values point into the caller's vector, which must outlive the map and must not be changed
  // while the map is in use.
  std::map<std::uint64_t, const AcpQuestionnaireAnswer*> out;
  for (const auto& answer : answers) {
    // Callers index form.questions with these numbers, so the bound is strict: with 3 questions, 0
    // to 2 pass and 3 is refused.
    if (answer.question_index >= count) {
      return Failure(fmt::format("question index {} is out of range", answer.question_index));
    }
    // emplace leaves an existing key alone and reports false, which is how a second answer to the
    // same question is noticed.
    if (!out.emplace(answer.question_index, &answer).second) {
      return Failure(
          fmt::format("question index {} was answered more than once", answer.question_index));
    }
  }
  return out;
}

// The selected indexes of one answer, checked, in the order given.
std::expected<std::vector<std::uint64_t>, std::string> checked_option_selection(
    const AcpQuestionnaireAnswer& answer, std::size_t option_count) {
  // Carried from one check to the next, so that check_option_index can compare an index with those
  // already given in this answer. It starts afresh for each answer.
  std::set<std::uint64_t> seen;
  for (auto index : answer.selected_option_indexes) {
    if (auto ok = check_option_index(index, seen, option_count, answer.question_index); !ok) {
      return Failure(std::move(ok).error());
    }
  }
  return answer.selected_option_indexes;
}

// Filled by the family checkers, one line per answered question, and read once the answer has been
// handed over. It is a local of respond_questionnaire, so lines collected before a refusal
// disappear with it.
struct AnswerSummary {
  std::vector<std::string> lines;
  std::string text() const { return join_answer_parts(lines, "\n"); }
};

// ---------------------------------------------------------------- Qwen

std::expected<ExtendedRequestPermissionResponse, std::string> qwen_response(
    const QwenQuestionnaire& form, QuestionnaireOutcome outcome,
    const std::vector<AcpQuestionnaireAnswer>& answers, AnswerSummary& summary) {
  // Declining and the two plan-only outcomes have no counterpart here and are refused before any
  // answer is read.
  if (outcome != QuestionnaireOutcome::Accepted && outcome != QuestionnaireOutcome::Cancelled) {
    return Failure("unsupported outcome for a Qwen questionnaire");
  }
  // Cancelling ignores the answers altogether, so even out-of-range indexes do not make it fail.
  if (outcome == QuestionnaireOutcome::Cancelled)
    return ExtendedRequestPermissionResponse::cancelled();
  auto indexed = index_answers_by_question(answers, form.questions.size());
  if (!indexed) return Failure(std::move(indexed).error());
  std::vector<std::pair<std::string, std::string>> texts;
  for (std::size_t i = 0; i < form.questions.size(); ++i) {
    const QwenQuestion& question = form.questions[i];
    auto found = indexed->find(i);
    // Every question of this family must be answered; there is no optional flag as in the forms.
    if (found == indexed->end()) return Failure(fmt::format("question {} is required", i));
    const AcpQuestionnaireAnswer& answer = *found->second;
    auto selection = checked_option_selection(answer, question.options.size());
    if (!selection) return Failure(std::move(selection).error());
    std::vector<std::string> parts;
    for (auto index : *selection) parts.push_back(question.options[index].label);
    const std::optional<std::string> free = answer_trimmed(answer.other_text);
    if (!question.multi_select) {
      // Counted before the free text is applied, so text does not excuse two selected options on a
      // single-choice question.
      if (selection->size() > 1)
        return Failure(fmt::format("question {} only accepts one answer", i));
      // On a single-choice question the text replaces the selected label; on a multiple-choice one
      // it is added after the labels. With "A" selected and "B" typed, the first gives "B" and the
      // second "A, B".
      if (free) parts = {*free};
    } else if (free) {
      parts.push_back(*free);
    }
    const std::string text = join_answer_parts(parts, ", ");
    // Catches an answer that is present but says nothing: no option selected and the text missing
    // or blank.
    if (text.empty()) return Failure(fmt::format("question {} is required", i));
    summary.lines.push_back(fmt::format("{}: {}", question.question, text));
    // The reply is keyed by the question's position written as a decimal string, so the second
    // question goes out under "1".
    texts.emplace_back(std::to_string(i), text);
  }
  // The answers travel on an ordinary permission reply: it selects the form's submit option and
  // carries the texts beside it.
  ExtendedRequestPermissionResponse response =
      ExtendedRequestPermissionResponse::selected(form.submit_option_id);
  response.answers = std::move(texts);
  return response;
}

// ---------------------------------------------------------------- forms

std::expected<schema::CreateElicitationResponse, std::string> form_response(
    const ElicitationForm& form, QuestionnaireOutcome outcome,
    const std::vector<AcpQuestionnaireAnswer>& answers, AnswerSummary& summary) {
  using Action = schema::CreateElicitationResponse::Action;
  // Outcomes are sorted out before the answers are read: plan-only ones are refused, and declining
  // or cancelling replies without content. What passes this point is an accepted form.
  if (outcome == QuestionnaireOutcome::ChatAboutThis ||
      outcome == QuestionnaireOutcome::SkipInterview) {
    return Failure("plan-only questionnaire action used for a standard elicitation");
  }
  if (outcome == QuestionnaireOutcome::Declined)
    return schema::CreateElicitationResponse{Action::Decline, {}, {}};
  if (outcome == QuestionnaireOutcome::Cancelled)
    return schema::CreateElicitationResponse{Action::Cancel, {}, {}};
  auto indexed = index_answers_by_question(answers, form.questions.size());
  if (!indexed) return Failure(std::move(indexed).error());
  // Keyed by field id, not by question index, since that is how the reply object names its values.
  std::map<std::string, Json> content;
  for (std::size_t q = 0; q < form.questions.size(); ++q) {
    const ElicitationQuestion& question = form.questions[q];
    auto found = indexed->find(q);
    const AcpQuestionnaireAnswer* answer = found == indexed->end() ? nullptr : found->second;
    // Marks whether the question got an answer at all. It stays empty when there is no entry for
    // the question, or one with neither text nor options.
    std::optional<std::string> shown;
    const std::optional<std::string> free =
        answer ? answer_trimmed(answer->other_text) : std::nullopt;
    // Typed text takes precedence: once there is some, the selected options are not read. It goes
    // to the companion field if the question has one, otherwise to the question's own field, and
    // the latter just for questions without options.
    if (free) {
      if (question.other_field) {
        // Parsed against the companion field's own schema and stored under that field's id, so the
        // question's main id gets no value in this case.
        auto value = parse_elicitation_answer(question.other_field->schema, *free);
        if (!value) return Failure(std::move(value).error());
        content[question.other_field->id] = elicitation_value_json(*value);
      } else if (!question.options.empty()) {
        return Failure(fmt::format("question {} does not allow a free-form answer", q));
      } else {
        auto value = parse_elicitation_answer(question.schema, *free);
        if (!value) return Failure(std::move(value).error());
        content[question.id] = elicitation_value_json(*value);
      }
      shown = *free;
    } else if (answer) {
      auto selection = checked_option_selection(*answer, question.options.size());
      if (!selection) return Failure(std::move(selection).error());
      if (!selection->empty()) {
        // Two parallel lists: the option values go into the reply, the labels into the summary the
        // user sees. Mixing them up would send display text to the agent.
        std::vector<std::string> values;
        std::vector<std::string> labels;
        for (auto index : *selection) {
          values.push_back(question.options[index].value);
          labels.push_back(question.options[index].label);
        }
        std::expected<ElicitationValue, std::string> value;
        // A multiple choice is checked as a whole list against the schema. A single choice goes
        // through the same parser as typed text, so the option's value gets the type the schema
        // asks for.
        if (question.multi_select()) {
          value = validate_selection_count(question.schema, std::move(values));
        } else if (selection->size() > 1) {
          return Failure(fmt::format("question {} only accepts one answer", q));
        } else {
          value = parse_elicitation_answer(question.schema, values.front());
        }
        if (!value) return Failure(std::move(value).error());
        content[question.id] = elicitation_value_json(*value);
        shown = join_answer_parts(labels, ", ");
      }
    }
    if (!shown) {
      // An optional question left open is dropped from both content and summary; the reply does
      // not carry a null for it.
      if (question.required)
        return Failure(fmt::format("required elicitation field `{}` is missing", question.id));
      continue;
    }
    // Masking affects the summary alone. The real value is already in content and reaches the
    // agent unchanged.
    summary.lines.push_back(fmt::format("{}: {}", question.title,
                                        question.secret ? std::string(kSecretShown) : *shown));
  }
  Json object = Json::object();
  for (auto& [key, value] : content) object[key] = std::move(value);
  return schema::CreateElicitationResponse{Action::Accept, JsonBox(std::move(object)),
                                           std::nullopt};
}

// ---------------------------------------------------------------- Grok

std::expected<void, std::string> check_grok_answers(
    const GrokQuestionnaire& form, QuestionnaireOutcome outcome,
    const std::vector<AcpQuestionnaireAnswer>& answers, AnswerSummary& summary) {
  if (outcome == QuestionnaireOutcome::Declined)
    return Failure("decline is only valid for a standard elicitation");
  if ((outcome == QuestionnaireOutcome::ChatAboutThis ||
       outcome == QuestionnaireOutcome::SkipInterview) &&
      form.mode != GrokAskUserMode::Plan) {
    return Failure("plan-only questionnaire action used outside plan mode");
  }
  if (outcome == QuestionnaireOutcome::Cancelled) return {};
  std::set<std::uint64_t> answered;
  for (const auto& answer : answers) {
    if (answer.question_index >= form.questions.size()) {
      return Failure(fmt::format("question index {} is out of range", answer.question_index));
    }
    if (!answered.insert(answer.question_index).second) {
      return Failure(
          fmt::format("question index {} was answered more than once", answer.question_index));
    }
    const GrokQuestion& question = form.questions[answer.question_index];
    auto selection = checked_option_selection(answer, question.options.size());
    if (!selection) return Failure(std::move(selection).error());
    const std::optional<std::string> free = answer_trimmed(answer.other_text);
    // A single-choice question takes one option or one text, not both. Selecting "A" and typing
    // "B" is refused here, whereas the Qwen family would let "B" win.
    if (!question.multi_select && (selection->size() > 1 || (!selection->empty() && free))) {
      return Failure(fmt::format("question {} only accepts one answer", answer.question_index));
    }
    std::vector<std::string> parts;
    // Walks the options rather than the selection, so the labels come out in the form's order:
    // options A, B, C with selection {2, 0} give "A, C".
    for (std::size_t o = 0; o < question.options.size(); ++o) {
      for (auto index : *selection) {
        if (index == o) {
          parts.push_back(question.options[o].label);
          break;
        }
      }
    }
    if (free) parts.push_back(*free);
    if (!parts.empty())
      summary.lines.push_back(
          fmt::format("{}: {}", question.question, join_answer_parts(parts, ", ")));
  }
  return {};
}

// Hands `value` over through the family's channel.
template <typename T>
std::expected<void, std::string> hand_over_answer(std::optional<base::sync::OneShotSender<T>>& slot,
                                                  T value) {
  if (!slot) return Failure("questionnaire was already resolved");
  // Moving from an optional leaves it engaged, so the reset is what marks the slot as used. It
  // happens before the send, so a failed send also uses up the slot and the next attempt ends at
  // the check above.
  base::sync::OneShotSender<T> sender = std::move(*slot);
  slot.reset();
  if (!sender.send(std::move(value)))
    return Failure("questionnaire responder is no longer available");
  return {};
}

}  // namespace

std::expected<void, std::string> respond_permission(PendingInteractions& registry,
                                                    const std::string& request_id,
                                                    const std::string& option_id,
                                                    const std::optional<std::string>& feedback) {
  const std::string not_found = "permission request not found or already resolved";
  auto ended = registry.with_lock([&](Entries& entries) -> std::expected<AnswerEnded, std::string> {
    auto found = entries.find(request_id);
    if (found == entries.end()) return Failure(not_found);
    PendingInteraction& entry = found->second;
    const InteractionOption* option = nullptr;
    for (const auto& offered : entry.options) {
      if (offered.id == option_id) {
        option = &offered;
        break;
      }
    }
    // Tested before the sender is taken, so a wrong option id leaves the channel usable for a
    // later, correct answer. Questionnaires are registered without a responder and are turned away
    // here too.
    if (option == nullptr || !entry.responder) return Failure(not_found);
    base::sync::OneShotSender<PermissionAnswer> responder = std::move(*entry.responder);
    entry.responder.reset();
    if (!responder.send(PermissionAnswer{option_id, answer_trimmed(feedback)}))
      return Failure(not_found);
    // Copied first, because option points into entry.options and the next line moves the entry
    // away.
    InteractionOption selected = *option;
    AnswerEnded out{std::move(entry), InteractionCloseReason::Selected, std::move(selected)};
    // Comes last, since entry is a reference into this node.
    entries.erase(found);
    return out;
  });
  if (!ended) return std::unexpected(std::move(ended).error());
  finish_answer(request_id, std::move(*ended));
  return {};
}

std::expected<void, std::string> respond_questionnaire(
    PendingInteractions& registry, const std::string& request_id, QuestionnaireOutcome outcome,
    const std::vector<AcpQuestionnaireAnswer>& answers) {
  auto ended = registry.with_lock([&](Entries& entries) -> std::expected<AnswerEnded, std::string> {
    auto found = entries.find(request_id);
    if (found == entries.end()) return Failure("questionnaire not found or already resolved");
    PendingInteraction& entry = found->second;
    // Permissions and plan reviews are registered without a questionnaire payload; they are
    // answered through respond_permission.
    if (!entry.questionnaire) return Failure("interaction is not a questionnaire");
    AnswerSummary summary;
    std::expected<void, std::string> handed;
    // Each branch checks first and hands over second. A refusal returns before hand_over_answer is
    // reached, so the sender stays in place and the user can correct the answer.
    if (auto* qwen = std::get_if<QwenQuestionnaire>(&*entry.questionnaire)) {
      auto response = qwen_response(*qwen, outcome, answers, summary);
      if (!response) return Failure(std::move(response).error());
      handed = hand_over_answer(qwen->sender, std::move(*response));
    } else if (auto* form = std::get_if<ElicitationForm>(&*entry.questionnaire)) {
      auto response = form_response(*form, outcome, answers, summary);
      if (!response) return Failure(std::move(response).error());
      handed = hand_over_answer(form->sender, std::move(*response));
    } else {
      auto& grok = std::get<GrokQuestionnaire>(*entry.questionnaire);
      if (auto checked = check_grok_answers(grok, outcome, answers, summary); !checked) {
        return Failure(std::move(checked).error());
      }
      handed = hand_over_answer(grok.sender, QuestionnaireAnswer{outcome, answers});
    }
    if (!handed) return Failure(std::move(handed).error());
    // Starts out as cancelled without an option; any other outcome overwrites both below. That
    // includes declining a form, which therefore closes as Selected with an empty summary.
    AnswerEnded out{std::move(entry), InteractionCloseReason::Cancelled, std::nullopt};
    if (outcome != QuestionnaireOutcome::Cancelled) {
      out.reason = InteractionCloseReason::Selected;
      out.selected = InteractionOption{std::string(questionnaire_outcome_text(outcome)),
                                       summary.text(), std::nullopt, std::nullopt};
    }
    entries.erase(found);
    return out;
  });
  if (!ended) return std::unexpected(std::move(ended).error());
  finish_answer(request_id, std::move(*ended));
  return {};
}

// Works for every kind of interaction, as it never looks at the channel. The sender goes unused,
// so the waiting handler gets no answer and replies to the agent with its own cancelled form.
std::expected<void, std::string> cancel_interaction(PendingInteractions& registry,
                                                    const std::string& request_id) {
  auto removed = registry.remove(request_id);
  if (!removed) return std::unexpected(std::string("interaction not found or already resolved"));
  finish_answer(request_id,
                AnswerEnded{std::move(*removed), InteractionCloseReason::Cancelled, std::nullopt});
  return {};
}

}  // namespace tarsk::acp
