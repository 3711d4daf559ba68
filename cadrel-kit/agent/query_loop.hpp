#pragma once

// The query loop: one prompt of the engine from start to finish.
//
//   1. Stage "preparing_context"; build the system blocks and the tool
//      definitions (a git failure fails the run with its text);
//   2. System "Agent started with {n} tools ({openai|anthropic})";
//   3. each turn: abort → "Agent cancelled"; turn counter + 1, over
//      `max_turns` → Progress "Reached max turns ({max_turns})" and finish;
//      with a budget, total cost ≥ budget → Progress "Budget exceeded:
//      ${cost:.4} >= ${budget:.4}" and finish; compaction; the model call
//      with retries (abort → "Agent cancelled"; a final error → "API error:
//      {error}" or "Authentication error: {message}. Check your API key.");
//      accounting; Assistant; the answer joins the history; no tool uses →
//      finish; else the tool calls (abort → "Agent cancelled"), one
//      ToolResult message per outcome, one user message of results;
//   4. finish: Result { text of the last non-user message, run totals,
//      turns, total cost, duration_ms 0, the history }.
// A run without a client fails at once with "No model client configured".
// A run ends with exactly one Result, or with a failure text (which
// Agent::query sends as Error). Every message waits for room in the channel;
// a wait is given up once the abort is set, and a gone receiver is ignored.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cadrel-kit/api/client.hpp"
#include "cadrel-kit/context/system_context.hpp"
#include "cadrel-kit/costtracker/cost_tracker.hpp"
#include "cadrel-kit/tools/executor.hpp"
#include "cadrel-kit/types/sdk_channel.hpp"
#include "cadrel-kit/types/tool.hpp"
#include "cadrel-kit/utils/retry.hpp"

namespace cadrel {

struct QueryLoopInput {
  std::string model;
  std::shared_ptr<const ApiClient> client;
  bool openai_format = false;
  std::vector<ApiMessage> messages;  // ends with the user's new prompt
  std::shared_ptr<const ToolMap> tools = std::make_shared<ToolMap>();
  std::string cwd;
  std::optional<std::string> system_prompt;
  std::optional<std::string> prompt_appendix;
  std::optional<std::string> prompt_tail;
  std::uint32_t max_turns = 0;
  std::optional<double> max_budget_usd;
  std::optional<std::uint64_t> max_tokens;
  std::optional<ThinkingConfig> thinking;
  std::shared_ptr<CostTracker> cost_tracker = std::make_shared<CostTracker>();
  std::stop_token abort;
  PermissionCallback permission_callback;  // empty: every call allowed
  SdkSender events;
  std::string tool_text;
  std::optional<std::string> shell;

  // Fixed in a real run; tests inject them.
  RetrySettings retry;
  RetryEnvironment retry_environment = RetryEnvironment::system();
  GitContextSettings git;
  std::chrono::milliseconds tool_grace = kAbortGrace;
  std::function<std::string()> today;  // empty: the UTC date
};

using QueryLoopResult = std::expected<std::vector<ApiMessage>, std::string>;

QueryLoopResult run_query_loop(QueryLoopInput input);

// The text of a model call's final error as the run reports it.
std::string model_call_failure_text(const ApiError& error);

// The concatenated text blocks of the last message whose role is not user.
std::string final_result_text(const std::vector<ApiMessage>& history);

}  // namespace cadrel
