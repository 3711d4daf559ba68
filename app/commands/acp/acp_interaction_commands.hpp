#pragma once

// The answers to what an external agent asks the user:
//
//   acp_respond_permission     {requestId, optionId, feedback?}  → null
//   acp_respond_questionnaire  {requestId, outcome, answers}     → null
//   acp_cancel_interaction     {requestId}                       → null
//
// Each finds the pending interaction by its request id in the process-wide
// registry, checks the answer, hands it to the request's waiting handler
// and ends the interaction with its terminal event (the rules and every
// refusal text: acp-client/runtime/interaction_answers.hpp). A refused
// answer leaves the interaction pending.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> acp_interaction_commands();

}  // namespace tarsk::app
