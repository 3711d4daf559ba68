#pragma once

// What a permission request shows the user, read from the request and its
// JSON form (`permission_request_json`). Pure functions.
//
// Limits (`validate_permission_request`), first failure wins:
//   not 1 to 100 options                "permission request must contain
//                                        between 1 and 100 options"
//   an id or name blank, an id over 256 or a name over 16384 characters
//                                       "permission option id and name must
//                                        not be empty"
//   an id repeated (untrimmed)          "duplicate permission option id `{id}`"
//   "_meta" title/prompt/description/tool a text over 16384 characters
//                                       "permission request metadata exceeds
//                                        the client safety limit"
// Plan review (`plan_from_permission_request`): the trimmed text at
// /toolCall/rawInput/plan (else /tool_call/raw_input/plan) when it is not
// blank and either /_meta/codex/kind is "plan_review" (ASCII case ignored)
// or the tool kind (/toolCall/kind, else /tool_call/kind) normalises to
// "switchmode" (the part after the last "#", "/" or ":", without blanks,
// "-" and "_", lower-cased).
// Title: the tool call's title; else the first text of _meta's title,
// prompt, description, tool; else the form's own "title" text.
// Payload: with a plan, the form with "kind": "plan_review", "plan",
// "supportsFeedback" (and "feedbackDelivery") added; else the form, plus,
// for a request without a tool call, those four _meta members it lacks at
// its top level.
// Qwen Code questionnaire: the tool call's _meta has "qwenInteractionKind"
// "user_question" (ASCII case ignored).

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "acp-client/runtime/permission_wire.hpp"
#include "acp-client/runtime/questionnaire.hpp"
#include "acp-client/runtime/runtime_event.hpp"

namespace tarsk::acp {

std::expected<void, std::string> validate_permission_request(
    const ExtendedRequestPermissionRequest& request);
std::optional<std::string> plan_from_permission_request(const Json& form);
std::vector<InteractionOption> interaction_options_from_permission(
    const std::vector<schema::PermissionOption>& options);
std::optional<std::string> permission_request_title(const ExtendedRequestPermissionRequest& request,
                                                    const Json& form);
Json permission_request_payload(const std::optional<Json>& plan_review, const Json& form,
                                const ExtendedRequestPermissionRequest& request);
std::optional<std::string> first_allow_once_option(
    const std::vector<schema::PermissionOption>& options);
bool is_qwen_questionnaire(const ExtendedRequestPermissionRequest& request);
// The checked questions of a Qwen questionnaire (`is_qwen_questionnaire`):
// from the tool call's _meta "qwenQuestions", else its raw input's
// "questions"; 1 to 64, each with a question, at most 100 options, texts
// within 16384 characters; and a submit option. Errors: "Qwen user_question
// is missing qwenQuestions", "invalid Qwen questionnaire: {reader}", "Qwen
// questionnaire must contain between 1 and 64 questions", "Qwen
// questionnaire contains an invalid question or too many options", "Qwen
// questionnaire has no submit option".
std::expected<std::vector<QwenQuestion>, std::string> read_qwen_questionnaire(
    const ExtendedRequestPermissionRequest& request);
// The tool call of the form ("toolCall", else "tool_call"), when it is one.
std::optional<Json> form_tool_call(const Json& form);

}  // namespace tarsk::acp
