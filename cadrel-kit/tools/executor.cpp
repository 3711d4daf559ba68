#include "cadrel-kit/tools/executor.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "base/log.hpp"

namespace cadrel {

namespace {

constexpr std::string_view kLogTarget = "cadrel::tools::executor";

thread_local std::optional<ToolEventContext> current_context;

ToolCallOutcome outcome_of(const std::string& id, const std::string& name, ToolResult result) {
  return ToolCallOutcome{.tool_use_id = id,
                         .tool_name = name,
                         .content = std::move(result.content),
                         .is_error = result.is_error};
}

ToolCallOutcome error_outcome(const std::string& id, const std::string& name, std::string text) {
  return outcome_of(id, name, ToolResult::error(std::move(text)));
}

// What the tool's thread and the waiting caller share; the thread keeps it
// alive when the caller has given up on it.
struct CallState {
  std::mutex mutex;
  std::condition_variable_any done;
  std::optional<ToolOutcome> outcome;

  bool finished() {
    std::lock_guard lock(mutex);
    return outcome.has_value();
  }
};

// Owns the threads of calls abandoned after the grace: each is joined once
// its call has returned (looked at whenever another is handed over). Calls
// still running when the program ends are left to the process's exit.
class AbandonedCalls {
 public:
  static AbandonedCalls& instance() {
    static AbandonedCalls calls;
    return calls;
  }

  void adopt(std::shared_ptr<CallState> state, std::thread thread) {
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mutex_);
      for (auto it = calls_.begin(); it != calls_.end();) {
        if (it->first->finished()) {
          finished.push_back(std::move(it->second));
          it = calls_.erase(it);
        } else {
          ++it;
        }
      }
      calls_.emplace_back(std::move(state), std::move(thread));
    }
    for (auto& thread : finished) thread.join();
  }

  ~AbandonedCalls() {
    for (auto& [state, thread] : calls_) {
      if (state->finished()) {
        thread.join();
      } else {
        thread.detach();
      }
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::shared_ptr<CallState>, std::thread>> calls_;
};

}  // namespace

PermissionDecision PermissionDecision::allow_with_input(const Json& input) {
  PermissionDecision decision;
  decision.kind = Kind::AllowWithInput;
  decision.input = input;
  return decision;
}

PermissionDecision PermissionDecision::deny(std::string message) {
  PermissionDecision decision;
  decision.kind = Kind::Deny;
  decision.message = std::move(message);
  return decision;
}

std::optional<ToolEventContext> current_tool_event_context() { return current_context; }

SdkSender task_event_sender() { return current_context ? current_context->events : SdkSender(); }

ScopedToolEventContext::ScopedToolEventContext(std::optional<ToolEventContext> context)
    : previous_(std::move(current_context)) {
  current_context = std::move(context);
}

ScopedToolEventContext::~ScopedToolEventContext() { current_context = std::move(previous_); }

ToolOutcome execute_tool_call(const std::shared_ptr<Tool>& tool, const Json& input,
                              const ToolContext& context,
                              std::optional<ToolEventContext> event_context,
                              std::chrono::milliseconds grace) {
  auto state = std::make_shared<CallState>();
  std::thread runner(
      [state, tool, input = Json(input), context, event_context = std::move(event_context)] {
        ScopedToolEventContext scope(event_context);
        ToolOutcome outcome = std::unexpected(ToolError::execution_failed("unknown error"));
        try {
          outcome = tool->call(input, context);
        } catch (const std::exception& e) {
          outcome = std::unexpected(ToolError::execution_failed(e.what()));
        } catch (...) {
          outcome = std::unexpected(ToolError::execution_failed("unknown error"));
        }
        {
          std::lock_guard lock(state->mutex);
          state->outcome = std::move(outcome);
        }
        state->done.notify_all();
      });

  std::unique_lock lock(state->mutex);
  auto finished = [&] { return state->outcome.has_value(); };
  // The tool wins a tie with the abort; once aborted, it gets its grace to
  // clean up (it sees the same signal).
  const bool in_time = state->done.wait(lock, context.abort, finished) ||
                       state->done.wait_for(lock, grace, finished);
  if (in_time) {
    ToolOutcome outcome = std::move(*state->outcome);
    lock.unlock();
    runner.join();
    return outcome;
  }
  lock.unlock();
  tarsk::base::log::warn(kLogTarget, "Tool {} did not finish within the grace after the abort",
                         tool->name());
  AbandonedCalls::instance().adopt(state, std::move(runner));
  return ToolResult::error("Tool aborted before cleanup completed");
}

ToolCallOutcome run_tool_with_abort(const ToolContext& context, const std::string& tool_use_id,
                                    const std::string& tool_name, const Json& input,
                                    const std::shared_ptr<Tool>& tool, const SdkSender& events,
                                    const PermissionCallback& permission,
                                    std::chrono::milliseconds grace) {
  if (events) {
    const SendStatus sent = events.send_unless_stopped(
        sdk::ToolStart{.tool_use_id = tool_use_id, .tool_name = tool_name, .input = input},
        context.abort);
    if (sent == SendStatus::Aborted) {
      return error_outcome(tool_use_id, tool_name, "Tool aborted before start");
    }
    if (sent == SendStatus::Closed) {
      return error_outcome(tool_use_id, tool_name, "Event receiver dropped before tool start");
    }
  }
  if (context.abort.stop_requested()) return error_outcome(tool_use_id, tool_name, "Tool aborted");

  Json effective_input = input;
  if (permission) {
    PermissionDecision decision = permission(tool_name, input, context.abort);
    if (context.abort.stop_requested()) {
      return error_outcome(tool_use_id, tool_name, "Tool aborted");
    }
    switch (decision.kind) {
      case PermissionDecision::Kind::Deny:
        return error_outcome(tool_use_id, tool_name, std::move(decision.message));
      case PermissionDecision::Kind::AllowWithInput:
        effective_input = std::move(*decision.input);
        break;
      case PermissionDecision::Kind::Allow:
        break;
    }
  }

  std::optional<ToolEventContext> event_context;
  if (events) event_context = ToolEventContext{.tool_use_id = tool_use_id, .events = events};
  ToolOutcome outcome =
      execute_tool_call(tool, effective_input, context, std::move(event_context), grace);
  if (!outcome) return error_outcome(tool_use_id, tool_name, outcome.error().display());
  return outcome_of(tool_use_id, tool_name, std::move(*outcome));
}

Json UnknownTool::input_schema_value() const { return empty_object_schema_json(); }

ToolOutcome UnknownTool::call(const Json&, const ToolContext&) const {
  return ToolResult::error("Unknown tool: " + name_ +
                           ". Use ToolSearch to discover available tools.");
}

}  // namespace cadrel
