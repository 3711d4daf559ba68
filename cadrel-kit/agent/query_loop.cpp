/*
 * Runs one prompt to its end: it builds the system blocks once, then alternates between a model
 * call and the tool calls the model asked for, until an answer holds no tool call or a turn or
 * budget limit is reached. The history is the state that links the turns, since each reply and
 * each batch of tool results is appended before the next request is built from it. Progress goes
 * out through the event channel. Those normal ends send a Result last and return the history;
 * cancellation and failures return an error text and send no Result from here.
 */
#include "cadrel-kit/agent/query_loop.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cadrel-kit/agent/tool_calls.hpp"
#include "cadrel-kit/utils/compaction.hpp"

namespace cadrel {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is set, so the difference can't be negative
// and the unsigned cast holds. Parts of a millisecond are cut off.
std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Sums the usage of this run alone; the cost tracker can be shared and may already hold the usage
// of earlier runs.
void add_usage(Usage& total, const Usage& usage) {
  total.input_tokens += usage.input_tokens;
  total.output_tokens += usage.output_tokens;
  total.cache_creation_input_tokens += usage.cache_creation_input_tokens;
  total.cache_read_input_tokens += usage.cache_read_input_tokens;
}

constexpr std::string_view kCancelled = "Agent cancelled";

}  // namespace

std::string model_call_failure_text(const ApiError& error) {
  if (error.kind() == ApiError::Kind::Authentication) {
    return fmt::format("Authentication error: {}. Check your API key.", error.message());
  }
  return "API error: " + error.display();
}

// Searches backwards for the newest message that is not the user's, so trailing tool results are
// skipped. Its text blocks are joined without a separator: "a" and "b" give "ab". If that message
// holds just tool calls, the result is empty, and older answers are not consulted.
std::string final_result_text(const std::vector<ApiMessage>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->role == ApiRole::User) continue;
    std::string text;
    for (const auto& block : it->content) {
      if (const auto* t = std::get_if<TextBlock>(&block)) text += t->text;
    }
    return text;
  }
  return {};
}

QueryLoopResult run_query_loop(QueryLoopInput input) {
  if (!input.client) return std::unexpected(std::string("No model client configured"));
  // Missing tools or a missing tracker get an empty default because both are dereferenced below; a
  // missing client has no substitute and ends the run.
  if (!input.tools) input.tools = std::make_shared<ToolMap>();
  if (!input.cost_tracker) input.cost_tracker = std::make_shared<CostTracker>();
  const SdkSender& events = input.events;
  const std::stop_token abort = input.abort;
  auto send = [&](SDKMessage message) { events.send(std::move(message), abort); };

  send(sdk::Stage{
      .stage = "preparing_context", .retry_attempt = std::nullopt, .retry_wait_ms = std::nullopt});

  auto system = build_system_blocks(SystemContextInput{.cwd = input.cwd,
                                                       .system_prompt = input.system_prompt,
                                                       .prompt_appendix = input.prompt_appendix,
                                                       .prompt_tail = input.prompt_tail,
                                                       .git = input.git,
                                                       .today = input.today},
                                    abort);
  if (!system) return std::unexpected(system.error().display());
  const std::vector<ToolDefinition> tool_definitions = build_tool_definitions(*input.tools);

  send(sdk::System{.message =
                       fmt::format("Agent started with {} tools ({})", tool_definitions.size(),
                                   input.openai_format ? "openai" : "anthropic")});

  // Built once before the loop, so the tool calls of all turns share one record of read files.
  const ToolContext tool_context{.cwd = input.cwd,
                                 .shell = input.shell,
                                 .tool_text = input.tool_text,
                                 .abort = abort,
                                 .read_file_state = std::make_shared<ReadFileState>()};
  std::vector<ApiMessage> history = std::move(input.messages);
  std::uint32_t turns = 0;
  Usage totals;

  for (;;) {
    if (abort.stop_requested()) return std::unexpected(std::string(kCancelled));

    ++turns;
    // The count goes up before the check: with a limit of 2, two model calls are made and the
    // third pass stops here. A limit of 0 makes no call. The run still ends with a Result.
    if (turns > input.max_turns) {
      send(sdk::Progress{.message = fmt::format("Reached max turns ({})", input.max_turns)});
      break;
    }
    if (input.max_budget_usd) {
      const double cost = input.cost_tracker->total_cost();
      // Checked between calls, so one call can overshoot the limit: with 0.99 spent of 1.00
      // another full call is made. The cost is the tracker's total, including what earlier runs
      // booked there.
      if (cost >= *input.max_budget_usd) {
        send(sdk::Progress{.message = fmt::format("Budget exceeded: ${:.4f} >= ${:.4f}", cost,
                                                  *input.max_budget_usd)});
        break;
      }
    }

    // Must come before the request is built. It works on the history itself, so a shortened
    // history is also what the run returns.
    compact_history_if_needed(history, input.model);
    const std::vector<ApiMessage> request_messages = build_request_messages(history);

    const auto call_started = Clock::now();
    ApiResult answer =
        call_model_with_retry(ModelCallParts{.model = input.model,
                                             .max_tokens = input.max_tokens,
                                             .messages = request_messages,
                                             .system = *system,
                                             .tools = tool_definitions,
                                             .thinking = input.thinking},
                              input.retry, *input.client, events, abort, input.retry_environment);
    // Tested before the answer's error, so that a call broken off by the abort is reported as a
    // cancellation and not as an API failure.
    if (abort.stop_requested()) return std::unexpected(std::string(kCancelled));
    if (!answer) return std::unexpected(model_call_failure_text(answer.error()));

    input.cost_tracker->add_api_duration(elapsed_ms(call_started));
    input.cost_tracker->add_usage(input.model, answer->usage);
    add_usage(totals, answer->usage);

    ApiMessage reply{.content = answer->content, .role = answer->role};
    send(sdk::Assistant{.message = reply, .usage = answer->usage});
    history.push_back(std::move(reply));

    std::vector<ToolUseBlock> tool_uses;
    for (const auto& block : history.back().content) {
      if (const auto* use = std::get_if<ToolUseBlock>(&block)) tool_uses.push_back(*use);
    }
    // An answer without tool calls is the final one, and it is already in the history.
    if (tool_uses.empty()) break;

    const auto batch_started = Clock::now();
    std::vector<ToolCallOutcome> outcomes = run_tool_calls(
        tool_uses, *input.tools, tool_context, events, input.permission_callback, input.tool_grace);
    // On an abort the outcomes are dropped: no result events follow and the history is not
    // returned.
    if (abort.stop_requested()) return std::unexpected(std::string(kCancelled));
    input.cost_tracker->add_tool_duration(elapsed_ms(batch_started));

    for (const auto& outcome : outcomes) {
      send(sdk::ToolResult{.tool_use_id = outcome.tool_use_id,
                           .tool_name = outcome.tool_name,
                           .content = outcome_text(outcome),
                           .is_error = outcome.is_error});
    }
    // The outcomes of a batch form a single message, which the next request shows to the model.
    history.push_back(tool_results_message(outcomes));
  }

  // The cost covers everything the tracker has booked, whereas the usage sent beside it counts
  // this run.
  const double cost = input.cost_tracker->total_cost();
  send(sdk::Result{.text = final_result_text(history),
                   .usage = totals,
                   .num_turns = turns,
                   .cost_usd = cost,
                   .duration_ms = 0,
                   .messages = history});
  return history;
}

}  // namespace cadrel
