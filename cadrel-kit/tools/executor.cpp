/*
 * Turns one tool call into an outcome the model can read, on threads that can be left behind when
 * an abort comes. Control runs from the start event through the permission decision to the tool,
 * and an abort or a refusal on the way ends it with an error outcome. The permission callback and
 * the tool each run on a helper thread that reports through a shared Pending, while the caller
 * waits on it together with the abort signal. A helper that is no longer waited for goes, with its
 * Pending, to the process-wide AbandonedCalls.
 */
#include "cadrel-kit/tools/executor.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log.hpp"

namespace cadrel {

namespace {

constexpr std::string_view kExecutorLogTarget = "cadrel::tools::executor";

ToolCallOutcome outcome_of(const std::string& id, const std::string& name, ToolResult result) {
  return ToolCallOutcome{.tool_use_id = id,
                         .tool_name = name,
                         .content = std::move(result.content),
                         .is_error = result.is_error};
}

ToolCallOutcome error_outcome(const std::string& id, const std::string& name, std::string text) {
  return outcome_of(id, name, ToolResult::error(std::move(text)));
}

// What a helper thread and the waiting caller share; the thread keeps it
// alive when the caller has given up on it.
template <typename T>
struct Pending {
  std::mutex mutex;
  // The _any variant is needed because its wait takes a stop_token, so an abort wakes the waiter
  // without a notify from the helper.
  std::condition_variable_any done;
  std::optional<T> value;

  // The notify comes after the lock is released, so the woken waiter does not block on the mutex
  // at once.
  void set(T v) {
    {
      std::lock_guard lock(mutex);
      value = std::move(v);
    }
    done.notify_all();
  }
  // Takes the lock itself, so it is only for callers that do not hold the mutex; the waits below
  // test value directly because they already hold it.
  bool finished() {
    std::lock_guard lock(mutex);
    return value.has_value();
  }
};

// Owns the threads of calls (and permission requests) given up on: each is
// joined once it has returned (looked at whenever another is handed over).
// Threads still running when the program ends are left to the process's
// exit.
class AbandonedCalls {
 public:
  static AbandonedCalls& instance() {
    static AbandonedCalls calls;
    return calls;
  }

  template <typename T>
  void adopt(std::shared_ptr<Pending<T>> state, std::thread thread) {
    // The check hides the result type behind a plain function, so that one list holds both
    // permission decisions and tool outcomes.
    adopt_thread([state = std::move(state)] { return state->finished(); }, std::move(thread));
  }

  ~AbandonedCalls() {
    // Destroying a thread that is still joinable terminates the process, so each one is either
    // joined or detached here.
    for (auto& [finished, thread] : calls_) {
      if (finished()) {
        thread.join();
      } else {
        thread.detach();
      }
    }
  }

 private:
  void adopt_thread(std::function<bool()> finished_check, std::thread thread) {
    // Finished threads are collected under the lock but joined after it, so a join does not hold
    // up other calls being handed over. A finished check means the result is stored, so the thread
    // has only its last steps left.
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mutex_);
      for (auto it = calls_.begin(); it != calls_.end();) {
        if (it->first()) {
          finished.push_back(std::move(it->second));
          it = calls_.erase(it);
        } else {
          ++it;
        }
      }
      // Added after the sweep, so the new entry is first looked at on the next hand-over.
      calls_.emplace_back(std::move(finished_check), std::move(thread));
    }
    for (auto& thread : finished) thread.join();
  }

  std::mutex mutex_;
  std::vector<std::pair<std::function<bool()>, std::thread>> calls_;
};

// Asks the permission callback on a helper thread and waits for its
// decision or the abort, whichever comes first; none when the abort won.
// The callback is given the abort signal too, so that one given up on ends
// soon after.
std::optional<PermissionDecision> decide_or_abort(const PermissionCallback& permission,
                                                  const std::string& tool_name, const Json& input,
                                                  std::stop_token abort) {
  auto state = std::make_shared<Pending<PermissionDecision>>();
  // Everything is captured by value: the thread may still run after this function and its caller's
  // references are gone.
  std::thread asker([state, permission, tool_name, input = Json(input), abort] {
    try {
      state->set(permission(tool_name, input, abort));
    } catch (const std::exception& e) {
      // An exception leaving a thread's function would end the process. As a Deny it reaches the
      // model by the same path as a refusal.
      state->set(PermissionDecision::deny(std::string("Tool execution failed: ") + e.what()));
    } catch (...) {
      state->set(PermissionDecision::deny("Tool execution failed: unknown error"));
    }
  });
  std::unique_lock lock(state->mutex);
  // The wait returns what the predicate says: true once a decision is there, even when the abort
  // is set as well, false when the abort came first.
  if (state->done.wait(lock, abort, [&] { return state->value.has_value(); })) {
    PermissionDecision decision = std::move(*state->value);
    lock.unlock();
    asker.join();
    return decision;
  }
  // Released before the hand-over, since the helper needs this mutex to store its late decision.
  lock.unlock();
  AbandonedCalls::instance().adopt(state, std::move(asker));
  return std::nullopt;
}

}  // namespace

PermissionDecision PermissionDecision::allow_with_input(const Json& input) {
  PermissionDecision decision;
  // Kind and input are set together, because run_tool_with_abort dereferences the input for this
  // kind without testing it.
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

ToolOutcome execute_tool_call(const std::shared_ptr<Tool>& tool, const Json& input,
                              const ToolContext& context,
                              std::optional<ToolEventContext> event_context,
                              std::chrono::milliseconds grace) {
  auto state = std::make_shared<Pending<ToolOutcome>>();
  // The thread holds its own copies and a share of the tool, so an abandoned call still has valid
  // data to work on.
  std::thread runner(
      [state, tool, input = Json(input), context, event_context = std::move(event_context)] {
        // Installed on this thread and not on the one asking for permission, so a permission
        // callback finds no event context.
        ScopedToolEventContext scope(event_context);
        ToolOutcome outcome = std::unexpected(ToolError::execution_failed("unknown error"));
        try {
          outcome = tool->call(input, context);
        } catch (const std::exception& e) {
          outcome = std::unexpected(ToolError::execution_failed(e.what()));
        } catch (...) {
          outcome = std::unexpected(ToolError::execution_failed("unknown error"));
        }
        state->set(std::move(outcome));
      });

  std::unique_lock lock(state->mutex);
  auto finished = [&] { return state->value.has_value(); };
  // The tool wins a tie with the abort; once aborted, it gets its grace to
  // clean up (it sees the same signal).
  const bool in_time = state->done.wait(lock, context.abort, finished) ||
                       state->done.wait_for(lock, grace, finished);
  if (in_time) {
    ToolOutcome outcome = std::move(*state->value);
    lock.unlock();
    runner.join();
    return outcome;
  }
  lock.unlock();
  tarsk::base::log::warn(kExecutorLogTarget,
                         "Tool {} did not finish within the grace after the abort", tool->name());
  AbandonedCalls::instance().adopt(state, std::move(runner));
  return ToolResult::error("Tool aborted before cleanup completed");
}

ToolCallOutcome run_tool_with_abort(const ToolContext& context, const std::string& tool_use_id,
                                    const std::string& tool_name, const Json& input,
                                    const std::shared_ptr<Tool>& tool, const SdkSender& events,
                                    const PermissionCallback& permission,
                                    std::chrono::milliseconds grace) {
  if (events) {
    const SendStatus sent =
        events.send_unless_stopped(sdk::ToolStart{.tool_use_id = tool_use_id,
                                                  .tool_name = tool_name,
                                                  .input = input,
                                                  .started_at = std::chrono::steady_clock::now()},
                                   context.abort);
    if (sent == SendStatus::Aborted) {
      return error_outcome(tool_use_id, tool_name, "Tool aborted before start");
    }
    if (sent == SendStatus::Closed) {
      return error_outcome(tool_use_id, tool_name, "Event receiver dropped before tool start");
    }
  }
  // Catches an abort when there is no event sender, and one that arrived just after the start
  // event was sent.
  if (context.abort.stop_requested()) return error_outcome(tool_use_id, tool_name, "Tool aborted");

  Json effective_input = input;
  ToolContext call_context = context;
  call_context.local_network = true;  // no callback: nothing is held back
  if (permission) {
    // Raced with the abort; an abort seen together with the decision wins.
    std::optional<PermissionDecision> decision =
        decide_or_abort(permission, tool_name, input, context.abort);
    if (!decision || context.abort.stop_requested()) {
      return error_outcome(tool_use_id, tool_name, "Tool aborted");
    }
    // Both values come from the decision even at their defaults: a plain allow() turns
    // local_network from true to false and leaves the call unconfined.
    call_context.local_network = decision->local_network;
    call_context.confinement = decision->confinement;
    switch (decision->kind) {
      case PermissionDecision::Kind::Deny:
        return error_outcome(tool_use_id, tool_name, std::move(decision->message));
      case PermissionDecision::Kind::AllowWithInput:
        effective_input = std::move(*decision->input);
        break;
      case PermissionDecision::Kind::Allow:
        break;
    }
  }

  std::optional<ToolEventContext> event_context;
  if (events) event_context = ToolEventContext{.tool_use_id = tool_use_id, .events = events};
  ToolOutcome outcome =
      execute_tool_call(tool, effective_input, call_context, std::move(event_context), grace);
  if (!outcome) return error_outcome(tool_use_id, tool_name, outcome.error().display());
  return outcome_of(tool_use_id, tool_name, std::move(*outcome));
}

Json UnknownTool::input_schema_value() const { return empty_object_schema_json(); }

// Answers with an error result and not a ToolError, so the text reaches the model as written,
// without going through display().
ToolOutcome UnknownTool::call(const Json&, const ToolContext&) const {
  return ToolResult::error("Unknown tool: " + name_ +
                           ". Use ToolSearch to discover available tools.");
}

}  // namespace cadrel
