/*
 * Implements a pair of tools that flip one boolean held in a state object they own jointly.
 * Entering succeeds only while the flag is off and exiting only while it is on, so successful
 * calls alternate. Each call holds the state's mutex from its check to its return, and the exit
 * tool echoes the plan without storing it.
 */
#include "cadrel-kit/tools/plan_tools.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <shared_mutex>

#include "cadrel-kit/tools/tool_support.hpp"

namespace cadrel {

namespace {

struct PlanModeState {
  std::shared_mutex mutex;
  bool active = false;
};

class EnterPlanMode final : public FixedTool {
 public:
  explicit EnterPlanMode(std::shared_ptr<PlanModeState> state)
      : FixedTool("EnterPlanMode",
                  "Enter plan/design mode for complex tasks. In plan mode, the agent focuses on "
                  "designing the approach before executing.",
                  false, false, empty_object_schema_json()),
        state_(std::move(state)) {}

  ToolOutcome call(const Json&, const ToolContext&) const override {
    // Test and set happen under one exclusive lock, so of two concurrent entries just one gets the
    // "Entered" answer.
    std::unique_lock lock(state_->mutex);
    if (state_->active) return ToolResult::text("Already in plan mode.");
    state_->active = true;
    return ToolResult::text(
        "Entered plan mode. Design your approach before executing. Use ExitPlanMode when the "
        "plan is ready.");
  }

 private:
  std::shared_ptr<PlanModeState> state_;
};

class ExitPlanMode final : public FixedTool {
 public:
  explicit ExitPlanMode(std::shared_ptr<PlanModeState> state)
      : FixedTool("ExitPlanMode",
                  "Exit plan mode with a completed plan. The plan will be recorded and execution "
                  "can proceed.",
                  false, false,
                  object_schema({{"plan", parameter("string", "The completed plan")},
                                 {"approved", parameter("boolean",
                                                        "Whether the plan is approved for "
                                                        "execution")}})),
        state_(std::move(state)) {}

  ToolOutcome call(const Json& input, const ToolContext&) const override {
    std::unique_lock lock(state_->mutex);
    if (!state_->active) return ToolResult::error("Not in plan mode.");
    // Cleared before the input is read: leaving the mode succeeds whatever the fields hold, even
    // with "approved": false.
    state_->active = false;
    // A plan that is absent or not a string yields no value, and the "Plan:" section is left out.
    auto plan = string_field(input, "plan");
    bool approved = true;  // only an explicit false withholds approval
    if (input.is_object()) {
      // The type check matters: the string "false" is not a boolean, so the status stays
      // "approved".
      if (auto it = input.find("approved"); it != input.end() && it->is_boolean())
        approved = it->get<bool>();
    }
    std::string text = std::string("Plan mode exited. Plan status: ") +
                       (approved ? "approved" : "pending approval") + ".";
    if (plan) text += "\n\nPlan:\n" + *plan;
    return ToolResult::text(std::move(text));
  }

 private:
  std::shared_ptr<PlanModeState> state_;
};

}  // namespace

// Each call makes a separate state, so two sets of tools do not affect each other. Shared
// ownership keeps the state alive as long as either tool exists.
std::vector<std::shared_ptr<Tool>> make_plan_tools() {
  auto state = std::make_shared<PlanModeState>();
  return {std::make_shared<EnterPlanMode>(state), std::make_shared<ExitPlanMode>(state)};
}

}  // namespace cadrel
