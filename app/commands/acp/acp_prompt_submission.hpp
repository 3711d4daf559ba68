#pragma once

// The hand-over of one prompt to the session worker of the thread's agent
// process (`submit_prompt`). It never waits for the agent: the request goes
// onto the worker's unbounded channel.
//
// The runtime first keeps or replaces the process bound to the key (its
// status events go to the turn's channel, so the forwarder shows them).
// Then, at most twice: the live binding; under the key's session lock, a
// check that the key still holds that binding (else the next attempt:
// "ACP session process changed while scheduling the prompt"); the agent's
// metadata; the content blocks; under the binding's prompt gate the prompt
// state 0 -> 1 ("an ACP prompt is already running for this thread"), the
// turn number, the request sent. A worker found gone puts the state back,
// detaches the dead binding and cancels its questions, binds a fresh
// process and tries once more ("agent session worker is closed").

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "acp-client/runtime/acp_runtime.hpp"
#include "app/commands/acp/acp_prompt_content.hpp"
#include "app/commands/acp/acp_turn_worker.hpp"

namespace tarsk::app {

struct PromptSubmission {
  std::shared_ptr<acp::AcpRuntime> runtime;
  std::string key;             // the thread id
  acp::ConfiguredAgent agent;  // with its launch arguments and proxy variables
  std::filesystem::path cwd;
  acp::AcpRuntimeLimits limits;
  bool auto_approve = false;
  std::string prompt;
  std::vector<PromptResource> resources;
  std::optional<std::string> acp_session_id;
  acp::EventSender events;  // the turn's channel
  // Called in each attempt right after the live binding was looked up.
  std::function<void(int attempt, const acp::AgentProcess& handle)> after_lookup_for_testing;
};

std::expected<TurnTicket, std::string> submit_prompt(const PromptSubmission& submission);

}  // namespace tarsk::app
