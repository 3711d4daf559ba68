/*
 * Checks the order in which run_tool_with_abort settles a call: abort first, then the permission
 * decision, then the tool. Scripted tools count their calls or echo the context they were given,
 * and the outcome's text tells which step ended the call. The callbacks stand for a user who is
 * slow, is not asked at all, or grants local access.
 */
#include "cadrel-kit/tools/executor.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "cadrel-kit/agent/tool_calls.hpp"
#include "cadrel-kit/testing/scripted.hpp"

namespace cadrel {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedTool;

ToolOutcome done(const Json&, const ToolContext&) { return ToolResult::text("ran"); }

TEST(Executor, AnAbortWinsOverAPermissionCallbackThatIgnoresIt) {
  auto tool = std::make_shared<ScriptedTool>("Edit", false, done);
  // Shared with the callback by value: its thread is given up on and may
  // outlive this test.
  struct Shared {
    std::stop_source abort;
    std::atomic<bool> release = false;
    // Starts as true, so that false at the end proves the callback ran and looked.
    std::atomic<bool> saw_context = true;
  };
  auto shared = std::make_shared<Shared>();
  PermissionCallback stubborn = [shared](const std::string&, const Json&, std::stop_token) {
    shared->saw_context = current_tool_event_context().has_value();
    // Aborting from inside the callback makes sure the abort arrives while the decision is still
    // pending; the loop after it then ignores the abort.
    shared->abort.request_stop();
    while (!shared->release) std::this_thread::sleep_for(1ms);
    return PermissionDecision::allow();
  };
  auto [events, receiver] = sdk_channel(8);
  const ToolContext context{
      .cwd = "", .shell = std::nullopt, .tool_text = "", .abort = shared->abort.get_token()};
  const auto outcome =
      run_tool_with_abort(context, "1", "Edit", Json::object(), tool, events, stubborn);
  // Lets the abandoned helper thread leave its loop; without this it would spin for the rest of
  // the test program.
  shared->release = true;
  EXPECT_EQ(outcome_text(outcome), "Tool aborted");
  EXPECT_TRUE(outcome.is_error);
  EXPECT_EQ(tool->calls(), 0);
  EXPECT_FALSE(shared->saw_context);
}

TEST(Executor, AnAbortSetBeforeTheCallCostsNoPermissionRequest) {
  auto tool = std::make_shared<ScriptedTool>("Read", true, done);
  std::stop_source abort;
  abort.request_stop();
  int asked = 0;
  // Capturing by reference is enough here, since the callback is expected not to run and so leaves
  // no thread behind.
  PermissionCallback count = [&](const std::string&, const Json&, std::stop_token) {
    ++asked;
    return PermissionDecision::allow();
  };
  const ToolContext context{
      .cwd = "", .shell = std::nullopt, .tool_text = "", .abort = abort.get_token()};
  auto [events, receiver] = sdk_channel(8);
  // With a sender the abort is noticed while sending the start event; without one, the plain check
  // after it answers, hence the two texts.
  EXPECT_EQ(outcome_text(run_tool_with_abort(context, "1", "Read", {}, tool, events, count)),
            "Tool aborted before start");
  EXPECT_EQ(outcome_text(run_tool_with_abort(context, "2", "Read", {}, tool, SdkSender(), count)),
            "Tool aborted");
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(tool->calls(), 0);
}

// Reaching this machine's services is the permission decision's to grant,
// call by call; a run without a permission callback holds nothing back.
TEST(Executor, TheDecisionSaysWhetherACallMayReachThisMachine) {
  // The tool returns the flag it sees, so the text shows what reached the call's own context.
  auto tool =
      std::make_shared<ScriptedTool>("WebFetch", true, [](const Json&, const ToolContext& context) {
        return ToolResult::text(context.local_network ? "local" : "guarded");
      });
  // An empty stop token can never be triggered, so no abort interferes.
  const ToolContext context{.cwd = "", .shell = std::nullopt, .tool_text = "", .abort = {}};
  auto decide = [](bool local) -> PermissionCallback {
    return [local](const std::string&, const Json&, std::stop_token) {
      PermissionDecision decision = PermissionDecision::allow_with_input(Json::object());
      decision.local_network = local;
      return decision;
    };
  };
  EXPECT_EQ(outcome_text(run_tool_with_abort(context, "1", "WebFetch", {}, tool, SdkSender(),
                                             decide(false))),
            "guarded");
  EXPECT_EQ(outcome_text(
                run_tool_with_abort(context, "2", "WebFetch", {}, tool, SdkSender(), decide(true))),
            "local");
  // An empty callback skips the permission step, which leaves the flag at true.
  EXPECT_EQ(outcome_text(run_tool_with_abort(context, "3", "WebFetch", {}, tool, SdkSender(), {})),
            "local");
  EXPECT_FALSE(context.local_network);  // the run's context stays as it was
}

}  // namespace
}  // namespace cadrel
