#pragma once

// Running one tool call the model asked for.
//
// `run_tool_with_abort` never fails: whatever happens (a refusal, an abort,
// a tool error, an exception) the caller gets the call's id, name and a
// result for the model. In order:
//  1. send ToolStart (the model's own input) unless the abort is already
//     set: "Tool aborted before start"; a gone receiver: "Event receiver
//     dropped before tool start";
//  2. an abort set by now: "Tool aborted";
//  3. ask the permission callback on a helper thread, raced with the abort
//     (an abort while it decides answers "Tool aborted" at once; the helper
//     is given up on and joined once the callback returns); a refusal's
//     message is the error text as it is, an approval may replace the input
//     and decides whether the call may reach this machine's services
//     (`ToolContext::local_network`; without a callback it may);
//  4. `execute_tool_call`, with the call's ToolEventContext installed on the
//     thread that runs the tool.
// A ToolError becomes an error result with its display text.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cadrel-kit/types/sdk_channel.hpp"
#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

// How long a call may go on after the abort before it is abandoned.
inline constexpr std::chrono::milliseconds kAbortGrace{2000};

struct PermissionDecision {
  enum class Kind { Allow, AllowWithInput, Deny };
  Kind kind = Kind::Allow;
  JsonBox input;        // AllowWithInput: the input to run with
  std::string message;  // Deny: the text the model sees
  // An approval that lets the call reach the services of this machine and
  // of private networks (ToolContext::local_network).
  bool local_network = false;
  // Where the call's files may really lie (ToolContext::confinement); none:
  // not confined.
  std::shared_ptr<const PathConfinement> confinement;

  static PermissionDecision allow() { return {}; }
  static PermissionDecision allow_with_input(const Json& input);
  static PermissionDecision deny(std::string message);
};

// Asked before each call with the tool name and the model's input. Shared by
// all calls of a run and called from several threads at once, never on the
// thread that runs the tool. It should return soon once `abort` is set (with
// any decision: the executor has answered "Tool aborted" already).
using PermissionCallback = std::function<PermissionDecision(
    const std::string& tool_name, const Json& input, std::stop_token abort)>;

// The outcome of one call as the loop reports it.
struct ToolCallOutcome {
  std::string tool_use_id;
  std::string tool_name;
  std::vector<ToolResultContentBlock> content;
  bool is_error = false;
  bool operator==(const ToolCallOutcome&) const = default;
};

// Runs `tool->call` on a thread of its own and waits for it or the abort,
// whichever comes first (the tool wins a tie). After an abort the tool gets
// `grace` more; when it is still running then, it is abandoned and the
// answer is the error result "Tool aborted before cleanup completed".
ToolOutcome execute_tool_call(const std::shared_ptr<Tool>& tool, const Json& input,
                              const ToolContext& context,
                              std::optional<ToolEventContext> event_context,
                              std::chrono::milliseconds grace = kAbortGrace);

ToolCallOutcome run_tool_with_abort(const ToolContext& context, const std::string& tool_use_id,
                                    const std::string& tool_name, const Json& input,
                                    const std::shared_ptr<Tool>& tool, const SdkSender& events,
                                    const PermissionCallback& permission,
                                    std::chrono::milliseconds grace = kAbortGrace);

// A tool of a name the tool map does not hold. Its call answers "Unknown
// tool: {name}. Use ToolSearch to discover available tools." as an error
// result, whatever the input.
class UnknownTool final : public Tool {
 public:
  explicit UnknownTool(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return "Unknown tool"; }
  Json input_schema_value() const override;
  ToolOutcome call(const Json& input, const ToolContext& context) const override;

 private:
  std::string name_;
};

}  // namespace cadrel
