/*
 * Carries out the tool uses of one model answer and turns their outcomes into the user message for
 * the next request. run_tool_calls plans every use first, then runs the parallel group, waits for
 * it, and runs the rest; each call goes through guarded_call, which turns exceptions into error
 * outcomes. Plans and threads only borrow the caller's data, so no task may outlive
 * run_tool_calls.
 */
#include "cadrel-kit/agent/tool_calls.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <future>
#include <memory>

namespace cadrel {

namespace {

// `use` points into the caller's vector, which must stay unchanged while calls run; `tool` shares
// ownership.
struct PlannedCall {
  const ToolUseBlock* use;
  std::shared_ptr<Tool> tool;
};

ToolCallOutcome guarded_call(const PlannedCall& call, const ToolContext& context,
                             const SdkSender& events, const PermissionCallback& permission,
                             std::chrono::milliseconds grace) {
  try {
    return run_tool_with_abort(context, call.use->id, call.use->name, *call.use->input, call.tool,
                               events, permission, grace);
  } catch (const std::exception& e) {
    return ToolCallOutcome{
        .tool_use_id = call.use->id,
        .tool_name = call.use->name,
        .content = {ToolResultText{std::string("Tool execution failed: ") + e.what()}},
        .is_error = true};
  } catch (...) {
    // Catches thrown values that do not derive from std::exception, which carry no text to report.
    return ToolCallOutcome{.tool_use_id = call.use->id,
                           .tool_name = call.use->name,
                           .content = {ToolResultText{"Tool execution failed: unknown error"}},
                           .is_error = true};
  }
}

}  // namespace

std::vector<ToolCallOutcome> run_tool_calls(const std::vector<ToolUseBlock>& tool_uses,
                                            const ToolMap& tools, const ToolContext& context,
                                            const SdkSender& events,
                                            const PermissionCallback& permission,
                                            std::chrono::milliseconds grace) {
  std::vector<PlannedCall> parallel;
  std::vector<PlannedCall> sequential;
  for (const auto& use : tool_uses) {
    if (auto tool = find_tool_by_name(tools, use.name)) {
      // Asked for each input, so two uses of the same tool can land in different groups.
      const bool safe = tool->is_concurrency_safe(*use.input);
      (safe ? parallel : sequential).push_back({&use, std::move(tool)});
    } else {
      sequential.push_back({&use, std::make_shared<UnknownTool>(use.name)});
    }
  }

  std::vector<ToolCallOutcome> outcomes;
  outcomes.reserve(tool_uses.size());

  // Declared after `parallel` so that it is destroyed first: should an exception leave this
  // function, the futures from std::async wait for their tasks, which still read the plans by
  // reference.
  std::vector<std::future<ToolCallOutcome>> running;
  running.reserve(parallel.size());
  for (const auto& call : parallel) {
    try {
      // The async policy forces a thread now; a deferred task would run only inside get(), one
      // after another.
      running.push_back(
          std::async(std::launch::async, [&call, &context, &events, &permission, grace] {
            return guarded_call(call, context, events, permission, grace);
          }));
    } catch (const std::exception& e) {
      // No thread could be started: the call fails here, in its place.
      std::promise<ToolCallOutcome> failed;
      failed.set_value(ToolCallOutcome{
          .tool_use_id = call.use->id,
          .tool_name = call.use->name,
          .content = {ToolResultText{std::string("Tool execution failed: ") + e.what()}},
          .is_error = true});
      running.push_back(failed.get_future());
    }
  }
  // Waiting in start order makes the outcome order independent of which call ends first, and holds
  // back the sequential calls until all parallel ones are done.
  for (auto& task : running) outcomes.push_back(task.get());

  for (const auto& call : sequential) {
    outcomes.push_back(guarded_call(call, context, events, permission, grace));
  }
  return outcomes;
}

std::string outcome_text(const ToolCallOutcome& outcome) {
  std::string text;
  bool first = true;
  for (const auto& item : outcome.content) {
    if (const auto* t = std::get_if<ToolResultText>(&item)) {
      // A flag rather than a test for empty text, so an empty first item keeps its separator: ""
      // and "b" give "\nb".
      if (!first) text += '\n';
      text += t->text;
      first = false;
    }
  }
  return text;
}

ApiMessage tool_results_message(const std::vector<ToolCallOutcome>& outcomes) {
  ApiMessage message{.content = {}, .role = ApiRole::User};
  message.content.reserve(outcomes.size());
  for (const auto& outcome : outcomes) {
    // Takes the full content, including the images that outcome_text leaves out.
    message.content.push_back(ToolResultBlock{.tool_use_id = outcome.tool_use_id,
                                              .content = outcome.content,
                                              .is_error = outcome.is_error});
  }
  return message;
}

}  // namespace cadrel
