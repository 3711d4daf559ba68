#pragma once

// The prompt of an external agent's thread:
//
//   acp_prompt  {threadId, prompt, attachments?, modelId?, reasoningEffort?}
//               → {userMessage, assistantMessage}
//
// In order: the checks and look-ups (nothing stored); the agent to launch
// and a live session (whose status events are dropped), started without the
// agents file lock on a launch context read under it
// (`launch_under_current_config`), the lock then held until the prompt is
// handed over or the turn undone; the image check; the session recorded on
// the thread; the turn's worker started on the shell's task threads
// (refused with "the program is shutting down" once they take no work); the
// turn stored (core/repo/acp/acp_prompt_turn.hpp); the attachments as
// prompt resources; the forwarder started on the turn's channel; the
// hand-over (acp_prompt_submission.hpp); the turn given to its worker. It
// answers as soon as the prompt is queued, never waiting for the agent. A
// failure after the storing undoes the turn; a failed hand-over answers
// only once the forwarder has shown what the failed start sent. It waits
// for the agents file lock and for the agent's start, so it runs on a
// thread of its own (a thread command), never on a worker of the shared
// pool.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> acp_prompt_commands();

}  // namespace tarsk::app
