#pragma once

// The two requests the Grok agent sends outside the published schema, their
// echo forms (the parsed request written back for the interface) and their
// results. Shared by the request handlers and the interaction code.
//
// Reading: member names exactly as below; unknown members (`_meta`
// included) are ignored; an optional text may be absent or null; a list,
// flag or mode that is absent takes its default, null for it fails; a
// member met twice fails; a missing required member fails naming it. The
// array form is accepted too: elements in the order of the fields, trailing
// ones that are not required may be left out, a missing required one or one
// too many is a length error ("… expected struct GrokExitPlanModeRequest
// with 3 elements").
//   GrokExitPlanModeRequest  sessionId (required), toolCallId, planContent
//   GrokAskUserRequest       sessionId (required), toolCallId,
//                            questions (default empty), mode ("default" or
//                            "plan", exactly; default "default")
//   GrokQuestion             question (required), multiSelect (default
//                            false), options (default empty), id
//   GrokQuestionOption       label (required), description, preview, id
// Echo forms: every field in that order, absent optional texts as null,
// defaults filled in.
// Results: GrokExitPlanModeResponse {"outcome", "feedback" when given};
// GrokAskUserResponse by outcome: "accepted" with "answers" (question →
// texts) and "annotations" (question → {"preview", "notes"}, each when set)
// when there is any; "chat_about_this" / "skip_interview" with
// "partial_answers" (question → text); "cancelled" alone. Keys follow the
// questions' order; a question text met again keeps its first place and
// takes the later value.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/read.hpp"
#include "base/json/value.hpp"

namespace tarsk::acp {

using base::json::Json;

struct GrokQuestionOption {
  std::string label;
  std::optional<std::string> description;
  std::optional<std::string> preview;
  std::optional<std::string> id;
  bool operator==(const GrokQuestionOption&) const = default;
};

struct GrokQuestion {
  std::string question;
  bool multi_select = false;
  std::vector<GrokQuestionOption> options;
  std::optional<std::string> id;
  bool operator==(const GrokQuestion&) const = default;
};

enum class GrokAskUserMode { Default, Plan };

struct GrokExitPlanModeRequest {
  std::string session_id;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> plan_content;
  bool operator==(const GrokExitPlanModeRequest&) const = default;
};

struct GrokAskUserRequest {
  std::string session_id;
  std::optional<std::string> tool_call_id;
  std::vector<GrokQuestion> questions;
  GrokAskUserMode mode = GrokAskUserMode::Default;
  bool operator==(const GrokAskUserRequest&) const = default;
};

base::json::ReadResult<GrokExitPlanModeRequest> read_grok_exit_plan_mode(const Json& params);
base::json::ReadResult<GrokAskUserRequest> read_grok_ask_user(const Json& params);
Json grok_exit_plan_mode_echo(const GrokExitPlanModeRequest& request);
Json grok_ask_user_echo(const GrokAskUserRequest& request);

struct GrokExitPlanModeResponse {
  enum class Outcome { Approved, Cancelled, Abandoned };
  Outcome outcome = Outcome::Cancelled;
  std::optional<std::string> feedback;
};
Json grok_exit_plan_mode_response_json(const GrokExitPlanModeResponse& response);

struct GrokAnnotation {
  std::optional<std::string> preview;
  std::optional<std::string> notes;
};

struct GrokAskUserAccepted {
  std::vector<std::pair<std::string, std::vector<std::string>>> answers;
  std::vector<std::pair<std::string, GrokAnnotation>> annotations;  // left out when empty
};
struct GrokAskUserPartial {
  bool skip_interview = false;  // false: "chat_about_this"
  std::vector<std::pair<std::string, std::string>> partial_answers;
};
struct GrokAskUserCancelled {};

using GrokAskUserResponse =
    std::variant<GrokAskUserAccepted, GrokAskUserPartial, GrokAskUserCancelled>;
Json grok_ask_user_response_json(const GrokAskUserResponse& response);

}  // namespace tarsk::acp
