/*
 * Turns the JSON params of two agent requests into structs, and writes structs back as JSON,
 * either as an echo of the request or as its result. Reading is driven by constant record tables
 * that nest: the ask-user table reads its questions through the question table, which reads its
 * options through the option table. Writing is done by hand, member by member, so a new field
 * needs both a table row and a line in the echo. Echoes write an absent optional text as null,
 * while results leave the member out.
 */
#include "acp-client/runtime/grok_wire.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "base/json/record_table.hpp"

namespace tarsk::acp {
namespace {

namespace json = base::json;
using json::member;
using json::ReadResult;

// The row order is part of the format, since the array form of a record is matched by position. A
// new row in the middle would shift the meaning of the elements after it. The flag true marks a
// required member.
constexpr auto kGrokOptionTable = json::record_table<GrokQuestionOption>(
    "GrokQuestionOption",
    {
        member<&GrokQuestionOption::label, json::read_string>({"label", true}),
        member<&GrokQuestionOption::description, json::read_optional_string>({"description"}),
        member<&GrokQuestionOption::preview, json::read_optional_string>({"preview"}),
        member<&GrokQuestionOption::id, json::read_optional_string>({"id"}),
    });

// Wraps the option table as a plain function so that it can serve as the member reader in the
// question table below.
ReadResult<std::vector<GrokQuestionOption>> read_grok_options(const Json& value) {
  return json::read_list(value, [](const Json& e) { return kGrokOptionTable.read(e); });
}

constexpr auto kGrokQuestionTable = json::record_table<GrokQuestion>(
    "GrokQuestion", {
                        member<&GrokQuestion::question, json::read_string>({"question", true}),
                        member<&GrokQuestion::multi_select, json::read_bool>({"multiSelect"}),
                        member<&GrokQuestion::options, read_grok_options>({"options"}),
                        member<&GrokQuestion::id, json::read_optional_string>({"id"}),
                    });

ReadResult<std::vector<GrokQuestion>> read_grok_questions(const Json& value) {
  return json::read_list(value, [](const Json& e) { return kGrokQuestionTable.read(e); });
}

// The position of each name is the numeric value of its GrokAskUserMode, and the echo indexes this
// array with the enum. Both lists must therefore keep the same order and length.
constexpr std::array<std::string_view, 2> kGrokModes = {"default", "plan"};

// The type is checked first so that a number or null is reported as an invalid type with "a
// string" expected, and only strings reach the comparison with the mode names.
ReadResult<GrokAskUserMode> read_grok_mode(const Json& value) {
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
  return json::read_enum<GrokAskUserMode>(value, kGrokModes);
}

constexpr auto kExitPlanTable = json::record_table<GrokExitPlanModeRequest>(
    "GrokExitPlanModeRequest",
    {
        member<&GrokExitPlanModeRequest::session_id, json::read_string>({"sessionId", true}),
        member<&GrokExitPlanModeRequest::tool_call_id, json::read_optional_string>({"toolCallId"}),
        member<&GrokExitPlanModeRequest::plan_content, json::read_optional_string>({"planContent"}),
    });

constexpr auto kAskUserTable = json::record_table<GrokAskUserRequest>(
    "GrokAskUserRequest",
    {
        member<&GrokAskUserRequest::session_id, json::read_string>({"sessionId", true}),
        member<&GrokAskUserRequest::tool_call_id, json::read_optional_string>({"toolCallId"}),
        member<&GrokAskUserRequest::questions, read_grok_questions>({"questions"}),
        member<&GrokAskUserRequest::mode, read_grok_mode>({"mode"}),
    });

// A default-constructed Json is null, so an absent text still shows up as a member. An empty but
// present text stays "" and remains distinct from null.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

}  // namespace

ReadResult<GrokExitPlanModeRequest> read_grok_exit_plan_mode(const Json& params) {
  return kExitPlanTable.read(params);
}

ReadResult<GrokAskUserRequest> read_grok_ask_user(const Json& params) {
  return kAskUserTable.read(params);
}

// A request holding only the session id "s1" comes back as
// {"sessionId":"s1","toolCallId":null,"planContent":null}. The optional text readers accept null,
// so an echo can be read again.
Json grok_exit_plan_mode_echo(const GrokExitPlanModeRequest& request) {
  Json out = Json::object();
  out["sessionId"] = request.session_id;
  out["toolCallId"] = optional_text(request.tool_call_id);
  out["planContent"] = optional_text(request.plan_content);
  return out;
}

// Defaults become visible here: a request with only a session id gets "questions" as an empty
// array and "mode" as "default".
Json grok_ask_user_echo(const GrokAskUserRequest& request) {
  Json out = Json::object();
  out["sessionId"] = request.session_id;
  out["toolCallId"] = optional_text(request.tool_call_id);
  Json questions = Json::array();
  for (const auto& question : request.questions) {
    Json q = Json::object();
    q["question"] = question.question;
    q["multiSelect"] = question.multi_select;
    Json options = Json::array();
    for (const auto& option : question.options) {
      Json o = Json::object();
      o["label"] = option.label;
      o["description"] = optional_text(option.description);
      o["preview"] = optional_text(option.preview);
      o["id"] = optional_text(option.id);
      options.push_back(std::move(o));
    }
    q["options"] = std::move(options);
    q["id"] = optional_text(question.id);
    questions.push_back(std::move(q));
  }
  out["questions"] = std::move(questions);
  out["mode"] = std::string(kGrokModes[static_cast<std::size_t>(request.mode)]);
  return out;
}

Json grok_exit_plan_mode_response_json(const GrokExitPlanModeResponse& response) {
  // Indexed by the numeric value of Outcome, so the names must follow the order of the
  // enumerators: Approved is 0, Cancelled 1, Abandoned 2.
  static constexpr std::array<std::string_view, 3> kOutcomes = {"approved", "cancelled",
                                                                "abandoned"};
  Json out = Json::object();
  out["outcome"] = std::string(kOutcomes[static_cast<std::size_t>(response.outcome)]);
  if (response.feedback) out["feedback"] = *response.feedback;
  return out;
}

Json grok_ask_user_response_json(const GrokAskUserResponse& response) {
  Json out = Json::object();
  if (const auto* accepted = std::get_if<GrokAskUserAccepted>(&response)) {
    out["outcome"] = "accepted";
    Json answers = Json::object();
    // Assigning by key is what makes a repeated question overwrite the earlier labels instead of
    // adding a second member. The labels become an array, even when there is just one.
    for (const auto& [question, labels] : accepted->answers) answers[question] = labels;
    // Written even when there are no answers, then as an empty object, unlike the annotations
    // below.
    out["answers"] = std::move(answers);
    if (!accepted->annotations.empty()) {
      Json annotations = Json::object();
      for (const auto& [question, annotation] : accepted->annotations) {
        Json a = Json::object();
        if (annotation.preview) a["preview"] = *annotation.preview;
        if (annotation.notes) a["notes"] = *annotation.notes;
        // An annotation with neither text set still gets its entry, as an empty object.
        annotations[question] = std::move(a);
      }
      out["annotations"] = std::move(annotations);
    }
  } else if (const auto* partial = std::get_if<GrokAskUserPartial>(&response)) {
    out["outcome"] = partial->skip_interview ? "skip_interview" : "chat_about_this";
    Json answers = Json::object();
    for (const auto& [question, text] : partial->partial_answers) answers[question] = text;
    out["partial_answers"] = std::move(answers);
  } else {
    // Reached only for GrokAskUserCancelled, the one alternative left. A further alternative in
    // the variant would also land here without a compile error, so it needs its own branch.
    out["outcome"] = "cancelled";
  }
  return out;
}

}  // namespace tarsk::acp
