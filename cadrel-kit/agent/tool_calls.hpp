#pragma once

// The tool calls of one answer.
//
// Calls whose tool answers `is_concurrency_safe` true run side by side, each
// on a thread of its own, all started before the first is awaited; the
// others (and calls of names the map does not hold, which get an
// UnknownTool) run afterwards one at a time in the loop's thread. Outcomes
// come back as: the parallel ones in start order, then the sequential ones
// in order. Every call yields exactly one outcome: a parallel call whose
// thread failed gives the error "Tool execution failed: {reason}", so every
// tool use keeps its result.

#include <chrono>
#include <vector>

#include "cadrel-kit/tools/executor.hpp"
#include "cadrel-kit/types/messages.hpp"
#include "cadrel-kit/types/sdk_channel.hpp"
#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

std::vector<ToolCallOutcome> run_tool_calls(const std::vector<ToolUseBlock>& tool_uses,
                                            const ToolMap& tools, const ToolContext& context,
                                            const SdkSender& events,
                                            const PermissionCallback& permission,
                                            std::chrono::milliseconds grace = kAbortGrace);

// The outcome's text items joined with "\n" (images left out).
std::string outcome_text(const ToolCallOutcome& outcome);

// One user message with one tool-result block per outcome, in order.
ApiMessage tool_results_message(const std::vector<ToolCallOutcome>& outcomes);

}  // namespace cadrel
