// What an agent asks the user, and what the user answers: a permission
// request (with the Qwen questionnaire and plan review it may carry), an
// elicitation form, a Grok questionnaire, and one form answer on its own.
//
// Input: the first byte picks the request kind (and, in its high bits, the
// outcome of the answer); the rest is cut at the first NUL into the
// request's JSON params and the answers' JSON (an `answers` array, or for
// the last kind a property schema and the answer text).
//
// Whatever the input: a request reads or fails with its reader's message;
// a request that reads is shown or refused with one of the texts the code
// documents, never a crash; a refused answer leaves the interaction
// pending and the handler's channel empty; an accepted one reaches the
// channel exactly once and removes the interaction; what it carries fits
// the questions (a Qwen answer per question under "0", "1", …; form content
// keyed by question or free-text field ids with values of the field's kind;
// a Grok reply keyed by question texts); a typed answer that passes is
// within its property's rules.

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "acp-client/runtime/elicitation_form.hpp"
#include "acp-client/runtime/interaction_answers.hpp"
#include "acp-client/runtime/permission_request.hpp"
#include "acp-client/runtime/questionnaire.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::acp_interactions_target {
namespace {

using namespace tarsk;
using base::json::Json;

// The selector byte indexes this array, so reordering it changes which outcome a saved input
// exercises.
constexpr std::array<acp::QuestionnaireOutcome, 5> kOutcomes = {
    acp::QuestionnaireOutcome::Accepted, acp::QuestionnaireOutcome::Declined,
    acp::QuestionnaireOutcome::ChatAboutThis, acp::QuestionnaireOutcome::SkipInterview,
    acp::QuestionnaireOutcome::Cancelled};

// Text that does not parse and answers that do not read both become an empty list, so the run goes
// on and the responder also meets an interaction without answers.
std::vector<acp::AcpQuestionnaireAnswer> read_answers(std::string_view text) {
  auto value = base::json::parse(text);
  if (!value) return {};
  auto answers = acp::read_questionnaire_answers(*value);
  return answers ? *answers : std::vector<acp::AcpQuestionnaireAnswer>{};
}

// The payload is moved in with the sending end of its channel, so the registry entry owns the
// sender while the caller keeps the receiver. All three interaction kinds are registered as
// Questionnaire.
acp::PendingInteraction entry_with(acp::QuestionnairePayload payload,
                                   const acp::EventSender& events) {
  return acp::PendingInteraction{std::nullopt,
                                 std::move(payload),
                                 "binding",
                                 {},
                                 std::nullopt,
                                 events,
                                 acp::InteractionKind::Questionnaire};
}

// Answers the registered interaction; checks what the registry and the
// channel hold afterwards. The value handed over, when one was.
template <typename T>
std::optional<T> answer(acp::PendingInteractions& registry,
                        base::sync::OneShotReceiver<T>& receiver, acp::QuestionnaireOutcome outcome,
                        const std::vector<acp::AcpQuestionnaireAnswer>& answers) {
  // The id must be the one under which each caller inserted its entry, "r".
  auto done = acp::respond_questionnaire(registry, "r", outcome, answers);
  if (!done) {
    FUZZ_CHECK(!done.error().empty());
    FUZZ_CHECK(registry.contains("r"));
    // A refusal that had already sent a value would be caught here, even though the entry is still
    // registered.
    FUZZ_CHECK(!receiver.try_recv().has_value());
    return std::nullopt;
  }
  FUZZ_CHECK(!registry.contains("r"));
  // This does not wait, so the value must have been sent before respond_questionnaire returned.
  auto value = receiver.try_recv();
  FUZZ_CHECK(value.has_value());
  return value;
}

// Every request that reads goes through the display helpers; only a valid Qwen questionnaire goes
// on to be registered and answered.
void check_permission(const Json& params, acp::QuestionnaireOutcome outcome,
                      std::string_view answers_text) {
  auto request = acp::read_permission_request(params);
  if (!request) return;
  // The helpers below get the request written back as JSON, not the raw params, so they work on
  // what the reader kept.
  const Json form = acp::permission_request_json(*request);
  // The result is held until after the display checks, so those also run on requests that fail
  // validation.
  const auto valid = acp::validate_permission_request(*request);
  const auto plan = acp::plan_from_permission_request(form);
  if (plan) FUZZ_CHECK(!plan->empty());
  const Json payload =
      acp::permission_request_payload(acp::read_codex_plan_review_kind(plan, form), form, *request);
  // Must come before the lookup of "kind": a string key on a const value that is not an object
  // throws.
  FUZZ_CHECK(payload.is_object());
  if (plan) FUZZ_CHECK(payload["kind"] == "plan_review");
  (void)acp::permission_request_title(*request, form);
  FUZZ_CHECK(acp::interaction_options_from_permission(request->options).size() ==
             request->options.size());
  if (!valid || !acp::is_qwen_questionnaire(*request)) return;
  auto questions = acp::read_qwen_questionnaire(*request);
  if (!questions) return;
  FUZZ_CHECK(!questions->empty() && questions->size() <= 64);
  const Json shown = acp::qwen_questionnaire_payload(*questions);
  FUZZ_CHECK(shown["questions"].size() == questions->size());

  acp::PendingInteractions registry;
  auto [events_tx, events_rx] = base::sync::fifo<acp::RuntimeEvent>();
  auto [tx, rx] = base::sync::oneshot<acp::ExtendedRequestPermissionResponse>();
  // Copied out so that it can be compared with the selected option after the answer. The
  // dereference relies on a questionnaire that reads having an allow-once option.
  const std::string submit = *acp::first_allow_once_option(request->options);
  registry.insert("r",
                  entry_with(acp::QwenQuestionnaire{std::move(tx), *questions, submit}, events_tx));
  auto response = answer(registry, rx, outcome, read_answers(answers_text));
  if (!response) return;
  if (outcome == acp::QuestionnaireOutcome::Cancelled) {
    FUZZ_CHECK(!response->outcome.selected && !response->answers);
    return;
  }
  // Declined, ChatAboutThis and SkipInterview must have been refused for this kind, which returns
  // above with no response; Cancelled has just been handled.
  FUZZ_CHECK(outcome == acp::QuestionnaireOutcome::Accepted);
  FUZZ_CHECK(response->outcome.selected && response->outcome.option_id == submit);
  FUZZ_CHECK(response->answers && response->answers->size() == questions->size());
  for (std::size_t i = 0; i < questions->size(); ++i) {
    // Keys are positions in question order: two questions give "0" and then "1", each with a
    // non-empty answer.
    FUZZ_CHECK((*response->answers)[i].first == std::to_string(i));
    FUZZ_CHECK(!(*response->answers)[i].second.empty());
  }
}

// Checks the JSON type only, not the property's limits. Number also takes a JSON integer such as
// 3, while Integer rejects 3.0, which is stored as a float. A MultiSelect array is not looked
// into, and Other fits nothing.
bool value_fits(const acp::ElicitationProperty& property, const Json& value) {
  using Kind = acp::ElicitationProperty::Kind;
  switch (property.kind) {
    case Kind::Text:
      return value.is_string();
    case Kind::Number:
      return value.is_number() && std::isfinite(value.get<double>());
    case Kind::Integer:
      return value.is_number_integer();
    case Kind::Boolean:
      return value.is_boolean();
    case Kind::MultiSelect:
      return value.is_array();
    case Kind::Other:
      return false;
  }
  return false;
}

void check_form(const Json& params, acp::QuestionnaireOutcome outcome,
                std::string_view answers_text) {
  auto request = acp::schema::read_create_elicitation(params);
  if (!request) return;
  const auto* mode = std::get_if<acp::schema::ElicitationFormMode>(&request->mode);
  // Only the form mode carries a schema to build questions from; an elicitation in another mode
  // ends here.
  if (mode == nullptr) return;
  auto questions = acp::build_elicitation_form(request->message, mode->requested_schema);
  if (!questions) {
    FUZZ_CHECK(!questions.error().empty());
    return;
  }
  FUZZ_CHECK(!questions->empty() && questions->size() <= 64);
  std::set<std::string> ids;
  std::size_t options = 0;
  for (const auto& question : *questions) {
    // Question ids and free-text ids share one set because both become keys of the same content
    // object, where a repeated id would let one answer replace another.
    FUZZ_CHECK(ids.insert(question.id).second);
    if (question.other_field) FUZZ_CHECK(ids.insert(question.other_field->id).second);
    options += question.options.size();
  }
  // The options of all questions come back as one flat list: questions with 2 and 3 options must
  // give 5.
  FUZZ_CHECK(acp::form_interaction_options(*questions).size() == options);
  const Json payload = acp::render_form_payload(*questions, request->message);
  FUZZ_CHECK(payload["questions"].size() == questions->size());
  for (std::size_t i = 0; i < questions->size(); ++i) {
    // A secret question may have a default in the schema, but it must not reach the payload that
    // is shown.
    if ((*questions)[i].secret) FUZZ_CHECK(!payload["questions"][i].contains("default"));
  }

  acp::PendingInteractions registry;
  auto [events_tx, events_rx] = base::sync::fifo<acp::RuntimeEvent>();
  auto [tx, rx] = base::sync::oneshot<acp::schema::CreateElicitationResponse>();
  registry.insert("r", entry_with(acp::ElicitationForm{std::move(tx), *questions}, events_tx));
  auto response = answer(registry, rx, outcome, read_answers(answers_text));
  if (!response) return;
  using Action = acp::schema::CreateElicitationResponse::Action;
  // Declined is the one outcome that maps to Decline; Cancelled, and ChatAboutThis or
  // SkipInterview if they are let through, must map to Cancel.
  if (outcome != acp::QuestionnaireOutcome::Accepted) {
    FUZZ_CHECK(response->action ==
               (outcome == acp::QuestionnaireOutcome::Declined ? Action::Decline : Action::Cancel));
    return;
  }
  FUZZ_CHECK(response->action == Action::Accept && response->content);
  const Json& content = response->content->get();
  for (const auto& [key, value] : content.items()) {
    // Stays false both for a key that no question owns and for a value of the wrong kind, so one
    // check covers both.
    bool known = false;
    for (const auto& question : *questions) {
      if (question.id == key) known = value_fits(question.schema, value);
      if (question.other_field && question.other_field->id == key)
        known = value_fits(question.other_field->schema, value);
      if (known) break;
    }
    FUZZ_CHECK(known);
  }
  for (const auto& question : *questions) {
    if (!question.required) continue;
    // Either field satisfies a required question: a typed free-text answer counts even when no
    // option was picked.
    FUZZ_CHECK(content.contains(question.id) ||
               (question.other_field && content.contains(question.other_field->id)));
  }
}

void check_grok(const Json& params, acp::QuestionnaireOutcome outcome,
                std::string_view answers_text) {
  auto request = acp::read_grok_ask_user(params);
  if (!request) return;
  std::size_t options = 0;
  for (const auto& question : request->questions) options += question.options.size();
  FUZZ_CHECK(acp::grok_questionnaire_options(request->questions).size() == options);

  acp::PendingInteractions registry;
  auto [events_tx, events_rx] = base::sync::fifo<acp::RuntimeEvent>();
  auto [tx, rx] = base::sync::oneshot<acp::QuestionnaireAnswer>();
  // The questions are copied into the entry because the reply below is built from the request's
  // own list.
  registry.insert(
      "r", entry_with(acp::GrokQuestionnaire{std::move(tx), request->questions, request->mode},
                      events_tx));
  auto handed = answer(registry, rx, outcome, read_answers(answers_text));
  if (!handed) return;
  // Declining must be refused for this kind; the other four outcomes may hand over an answer.
  FUZZ_CHECK(outcome != acp::QuestionnaireOutcome::Declined);
  const Json reply =
      acp::grok_ask_user_response_json(acp::grok_answers_to_response(request->questions, *handed));
  // Questions with the same text collapse into one entry, which is enough because only membership
  // is tested.
  std::set<std::string> texts;
  for (const auto& question : request->questions) texts.insert(question.question);
  for (const char* member : {"answers", "annotations", "partial_answers"}) {
    // The reply need not hold all three members, so absent ones are skipped.
    if (!reply.contains(member)) continue;
    for (const auto& [key, value] : reply[member].items()) FUZZ_CHECK(texts.contains(key));
  }
}

void check_answer(std::string_view schema_text, std::string_view answer_text) {
  auto schema = base::json::parse(schema_text);
  if (!schema) return;
  auto property = acp::read_elicitation_property("p", *schema);
  if (!property) return;
  auto value = acp::parse_elicitation_answer(*property, answer_text);
  if (!value) {
    FUZZ_CHECK(!value.error().empty());
    return;
  }
  // Holds for accepted answers of every kind, not only for text.
  FUZZ_CHECK(acp::scalar_count(answer_text) <= acp::kClientSafetyLimit);
  // Branches on the type the parsed value holds, not on the property's kind; a value of any other
  // type gets no further check.
  if (auto* integer = std::get_if<std::int64_t>(&value->value)) {
    // Both bounds are inclusive: with a minimum of 5, the answer 5 passes and 4 must have been
    // refused.
    if (property->integer_minimum) FUZZ_CHECK(*integer >= *property->integer_minimum);
    if (property->integer_maximum) FUZZ_CHECK(*integer <= *property->integer_maximum);
  } else if (auto* number = std::get_if<double>(&value->value)) {
    // Needed besides the bounds: infinity would pass a minimum alone, and without bounds nothing
    // else would stop it or NaN.
    FUZZ_CHECK(std::isfinite(*number));
    if (property->number_minimum) FUZZ_CHECK(*number >= *property->number_minimum);
    if (property->number_maximum) FUZZ_CHECK(*number <= *property->number_maximum);
  } else if (auto* text = std::get_if<std::string>(&value->value)) {
    // Text must come back exactly as typed, without trimming, and must pass the text rules when
    // they are applied again.
    FUZZ_CHECK(*text == answer_text);
    FUZZ_CHECK(acp::validate_text_answer(*property, *text).has_value());
  } else if (std::holds_alternative<bool>(value->value)) {
    // Only these exact spellings may become a boolean; "True" or "1" must not.
    FUZZ_CHECK(answer_text == "true" || answer_text == "false");
  }
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(acp_interactions)(const std::uint8_t* data, std::size_t size) {
  // Without this, data[0] would read past the input and size - 1 would wrap around.
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  const auto nul = rest.find('\0');
  const std::string_view first = rest.substr(0, nul);
  // Without a NUL the first part is everything and the second is empty. The branch is needed
  // because npos + 1 wraps to 0, which would hand over the whole text again.
  const std::string_view second =
      nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  // The low two bits pick the kind and the upper six the outcome, modulo 5. Selector 13 gives kind
  // 1, the form, and index 3, SkipInterview; index 5 wraps back to Accepted.
  const acp::QuestionnaireOutcome outcome = kOutcomes[(selector >> 2) % kOutcomes.size()];
  // Handled before the parse below because check_answer parses the schema itself and takes no
  // outcome.
  if ((selector & 3) == 3) {
    check_answer(first, second);
    return 0;
  }
  auto params = base::json::parse(first);
  if (!params) return 0;
  // Kind 3 has already returned, so these three cases cover what is left.
  switch (selector & 3) {
    case 0:
      check_permission(*params, outcome, second);
      break;
    case 1:
      check_form(*params, outcome, second);
      break;
    case 2:
      check_grok(*params, outcome, second);
      break;
  }
  return 0;
}

}  // namespace tarsk::fuzz::acp_interactions_target
