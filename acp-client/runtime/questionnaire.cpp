/*
 * Reads questionnaire answers and Qwen questions from JSON through record tables, and builds what
 * goes the other way: the payload and option list for a questionnaire and the reply to Grok.
 * Questions and options are identified by zero-based position, so an answer's indexes only make
 * sense against the same question list, in the same order, that produced the options. For Grok,
 * the reply builder joins answers to questions by that position and then keys the results by
 * question text. No function keeps state between calls.
 */
#include "acp-client/runtime/questionnaire.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <map>

#include "base/json/record_table.hpp"
#include "base/unicode.hpp"

namespace tarsk::acp {
namespace {

namespace json = base::json;
using json::Json;
using json::member;
using json::ReadResult;

// Indexed by the numeric value of QuestionnaireOutcome, so the order must be the enumerators'
// order: ChatAboutThis is 2 and gives "chat_about_this". Adding or moving an enumerator means
// changing this array at the same place.
constexpr std::array<std::string_view, 5> kOutcomes = {"accepted", "declined", "chat_about_this",
                                                       "skip_interview", "cancelled"};

ReadResult<std::vector<std::uint64_t>> read_option_indexes(const Json& value) {
  return json::read_list(value, json::read_u64);
}

// The order of the members is also their position in the array form, so [1, [0, 2], "x"] gives
// question 1, options 0 and 2 and the text "x"; moving a row would change what such an array
// means.
constexpr auto kAnswerTable = json::record_table<AcpQuestionnaireAnswer>(
    "AcpQuestionnaireAnswer",
    {
        member<&AcpQuestionnaireAnswer::question_index, json::read_u64>({"questionIndex", true}),
        member<&AcpQuestionnaireAnswer::selected_option_indexes, read_option_indexes>(
            {"selectedOptionIndexes"}),
        member<&AcpQuestionnaireAnswer::other_text, json::read_optional_string>({"otherText"}),
    });

constexpr auto kQwenOptionTable = json::record_table<QwenQuestionOption>(
    "QwenQuestionOption",
    {
        member<&QwenQuestionOption::label, json::read_string>({"label", true}),
        member<&QwenQuestionOption::description, json::read_optional_string>({"description"}),
    });

ReadResult<std::vector<QwenQuestionOption>> read_qwen_options(const Json& value) {
  return json::read_list(value, [](const Json& e) { return kQwenOptionTable.read(e); });
}

constexpr auto kQwenQuestionTable = json::record_table<QwenQuestion>(
    "QwenQuestion", {
                        member<&QwenQuestion::header, json::read_string>({"header"}),
                        member<&QwenQuestion::question, json::read_string>({"question", true}),
                        member<&QwenQuestion::multi_select, json::read_bool>({"multiSelect"}),
                        member<&QwenQuestion::options, read_qwen_options>({"options"}),
                    });

// The free text when it is not blank.
std::optional<std::string> answer_free_text(const AcpQuestionnaireAnswer& answer) {
  if (!answer.other_text) return std::nullopt;
  // `trimmed` is a view into the answer's own text, so the result is copied out below. "  Go "
  // gives "Go", while a text of blanks alone counts as no text.
  std::string_view trimmed = base::unicode::trim_white_space(*answer.other_text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The question is asked from an option's position, so a selected index beyond the options is never
// asked for, and a repeated index still counts once.
bool answer_selected(const AcpQuestionnaireAnswer& answer, std::size_t index) {
  for (auto chosen : answer.selected_option_indexes)
    if (chosen == index) return true;
  return false;
}

// Keyed by question text: a later question of the same text replaces the
// value and keeps the first place.
template <typename T>
void put_keyed(std::vector<std::pair<std::string, T>>& entries, const std::string& key, T value) {
  // A linear search over a vector, because the order of first appearance has to survive: putting
  // A, B and then A again leaves A first with its newer value.
  for (auto& [existing, held] : entries) {
    if (existing == key) {
      held = std::move(value);
      return;
    }
  }
  entries.emplace_back(key, std::move(value));
}

}  // namespace

std::string_view questionnaire_outcome_text(QuestionnaireOutcome outcome) {
  return kOutcomes[static_cast<std::size_t>(outcome)];
}

ReadResult<QuestionnaireOutcome> read_questionnaire_outcome(const Json& value) {
  return json::read_enum<QuestionnaireOutcome>(value, kOutcomes);
}

ReadResult<std::vector<AcpQuestionnaireAnswer>> read_questionnaire_answers(const Json& value) {
  return json::read_list(value, [](const Json& e) { return kAnswerTable.read(e); });
}

std::expected<void, std::string> check_option_index(std::uint64_t index,
                                                    std::set<std::uint64_t>& seen,
                                                    std::size_t option_count,
                                                    std::uint64_t question_index) {
  // The repeat check comes first, but only accepted indexes reach `seen`. With 3 options, 1
  // passes, a second 1 is a repeat, and 5 is out of range each time it comes. Use one `seen` set
  // per question, or equal indexes of different questions would clash.
  if (seen.contains(index)) {
    return std::unexpected(fmt::format("option index {} was selected more than once", index));
  }
  if (index >= option_count) {
    return std::unexpected(
        fmt::format("option index {} is out of range for question {}", index, question_index));
  }
  seen.insert(index);
  return {};
}

ReadResult<std::vector<QwenQuestion>> read_qwen_questions(const Json& value) {
  return json::read_list(value, [](const Json& e) { return kQwenQuestionTable.read(e); });
}

Json qwen_questionnaire_payload(const std::vector<QwenQuestion>& questions) {
  Json list = Json::array();
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const QwenQuestion& question = questions[i];
    Json item = Json::object();
    item["id"] = std::to_string(i);
    item["title"] = question.header;
    item["question"] = question.question;
    item["required"] = true;
    item["inputType"] = "text";
    item["secret"] = false;
    item["allowOther"] = true;
    item["multiSelect"] = question.multi_select;
    Json options = Json::array();
    for (const auto& option : question.options) {
      Json entry = Json::object();
      entry["label"] = option.label;
      // A missing description is written as null, so the key is present in every entry.
      entry["description"] = option.description ? Json(*option.description) : Json();
      // The label doubles as the value, so two options with the same label cannot be told apart by
      // value.
      entry["value"] = option.label;
      options.push_back(std::move(entry));
    }
    item["options"] = std::move(options);
    list.push_back(std::move(item));
  }
  Json payload = Json::object();
  payload["kind"] = "ask_user_question";
  payload["questions"] = std::move(list);
  return payload;
}

std::vector<InteractionOption> grok_questionnaire_options(
    const std::vector<GrokQuestion>& questions) {
  std::vector<InteractionOption> out;
  for (std::size_t q = 0; q < questions.size(); ++q) {
    for (std::size_t o = 0; o < questions[q].options.size(); ++o) {
      const auto& option = questions[q].options[o];
      out.push_back(
          {fmt::format("answer:{}:{}", q, o), option.label, "AllowOnce", option.description});
    }
  }
  return out;
}

GrokAskUserResponse grok_answers_to_response(const std::vector<GrokQuestion>& questions,
                                             const QuestionnaireAnswer& answer) {
  if (answer.outcome == QuestionnaireOutcome::Cancelled ||
      answer.outcome == QuestionnaireOutcome::Declined) {
    return GrokAskUserCancelled{};
  }
  std::map<std::uint64_t, const AcpQuestionnaireAnswer*> by_index;
  // When two answers name the same question, the later one wins. The pointers refer into `answer`,
  // which outlives the map; an index past the last question is stored but never looked up.
  for (const auto& given : answer.answers) by_index[given.question_index] = &given;

  const bool partial = answer.outcome == QuestionnaireOutcome::ChatAboutThis ||
                       answer.outcome == QuestionnaireOutcome::SkipInterview;
  GrokAskUserAccepted accepted;
  GrokAskUserPartial partial_answers;
  partial_answers.skip_interview = answer.outcome == QuestionnaireOutcome::SkipInterview;
  for (std::size_t q = 0; q < questions.size(); ++q) {
    auto found = by_index.find(q);
    if (found == by_index.end()) continue;
    const GrokQuestion& question = questions[q];
    const AcpQuestionnaireAnswer& given = *found->second;
    std::vector<std::string> labels;
    const GrokQuestionOption* first_selected = nullptr;
    for (std::size_t o = 0; o < question.options.size(); ++o) {
      if (!answer_selected(given, o)) continue;
      labels.push_back(question.options[o].label);
      // Options are walked in their own order, not the order of selection, so with indexes [2, 0]
      // the first selected option is 0.
      if (first_selected == nullptr) first_selected = &question.options[o];
    }
    const std::optional<std::string> notes = answer_free_text(given);
    if (labels.empty() && !notes) continue;
    if (partial) {
      std::string value;
      if (!labels.empty()) {
        for (const auto& label : labels) value += (value.empty() ? "" : ", ") + label;
      } else {
        value = "Other";
      }
      put_keyed(partial_answers.partial_answers, question.question, std::move(value));
      continue;
    }
    std::optional<std::string> preview;
    if (!question.multi_select && first_selected != nullptr) preview = first_selected->preview;
    put_keyed(accepted.answers, question.question,
              labels.empty() ? std::vector<std::string>{"Other"} : std::move(labels));
    if (preview || notes)
      put_keyed(accepted.annotations, question.question, GrokAnnotation{preview, notes});
  }
  if (partial) return partial_answers;
  return accepted;
}

}  // namespace tarsk::acp
