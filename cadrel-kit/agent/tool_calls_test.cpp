/*
 * Checks how a batch of tool uses is scheduled and what outcome each call gets on success, error,
 * exception, refusal, abort or a lost receiver. The tools are scripted lambdas, and run() supplies
 * the context and channel, waits for the batch and then collects the events. Outcomes are
 * identified by tool-use id, since their order differs from the order of the request when safe and
 * other tools are mixed. Where timing matters, the tools themselves set the abort or meet at a
 * barrier, so the tests need no outside thread to steer them.
 */
#include "cadrel-kit/agent/tool_calls.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <barrier>
#include <thread>

#include "cadrel-kit/testing/scripted.hpp"

namespace cadrel {
namespace {

using testing::ScriptedTool;
using testing::tool_use;

// A tool's answer: its own name and input.
ToolOutcome echo(const Json& input, const ToolContext&) {
  return ToolResult::text(tarsk::base::json::compact(input));
}

struct Batch {
  std::vector<ToolCallOutcome> outcomes;
  std::vector<SDKMessage> messages;
};

// The default token belongs to no stop source and so never reports a stop, and the empty callback
// allows every call. The default grace is long enough for a tool that reacts to the abort quickly.
Batch run(const std::vector<ToolUseBlock>& uses, const ToolMap& tools, std::stop_token abort = {},
          PermissionCallback permission = {},
          std::chrono::milliseconds grace = std::chrono::milliseconds(2000)) {
  // Read only after the batch has ended, so it needs room for every event the calls send.
  auto [events, receiver] = sdk_channel(64);
  const ToolContext context{.cwd = "/tmp", .shell = std::nullopt, .tool_text = "", .abort = abort};
  Batch batch;
  batch.outcomes = run_tool_calls(uses, tools, context, events, permission, grace);
  // Gives up the local sender so that the channel can close and draining it can end.
  events = SdkSender();
  batch.messages = testing::drain(receiver);
  return batch;
}

std::vector<std::string> ids(const std::vector<ToolCallOutcome>& outcomes) {
  std::vector<std::string> out;
  for (const auto& o : outcomes) out.push_back(o.tool_use_id);
  return out;
}

TEST(ToolCalls, SafeCallsRunSideBySideThenTheOthersInOrder) {
  // A and C meet at a barrier: the batch would hang if they did not run at
  // the same time. B must not start before both have ended.
  std::barrier meet(2);
  std::atomic<int> finished_parallel = 0;
  auto parallel = [&](const Json& input, const ToolContext& ctx) {
    meet.arrive_and_wait();
    ++finished_parallel;
    return echo(input, ctx);
  };
  auto writer = std::make_shared<ScriptedTool>("Write", false,
                                               [&](const Json& input, const ToolContext& ctx) {
                                                 // Runs inside the sequential call: a count below 2
                                                 // would mean it started while a parallel call was
                                                 // still working.
                                                 EXPECT_EQ(finished_parallel.load(), 2);
                                                 return echo(input, ctx);
                                               });
  ToolMap tools;
  register_tool(tools, std::make_shared<ScriptedTool>("Read", true, parallel));
  register_tool(tools, writer);
  const auto batch = run({tool_use("A", "Read", {{"f", "a"}}), tool_use("B", "Write", {{"f", "b"}}),
                          tool_use("C", "Read", {{"f", "c"}})},
                         tools);
  // The request order was A, B, C; the safe calls A and C move ahead of B.
  EXPECT_EQ(ids(batch.outcomes), (std::vector<std::string>{"A", "C", "B"}));
  EXPECT_EQ(outcome_text(batch.outcomes[2]), R"({"f":"b"})");
  EXPECT_EQ(testing::of_kind<sdk::ToolStart>(batch.messages).size(), 3u);
  // The last event is a start, not a result: run_tool_calls leaves sending ToolResult messages to
  // its caller.
  EXPECT_EQ(std::get<sdk::ToolStart>(batch.messages.back()).tool_use_id, "B");
}

TEST(ToolCalls, PerCallOutcomes) {
  ToolMap tools;
  register_tool(tools,
                std::make_shared<ScriptedTool>("Image", false, [](const Json&, const ToolContext&) {
                  // An outcome with content but no text, to tell "no text" apart from "no content"
                  // below.
                  return ToolResult{.content = {ToolResultImage{{"base64", "image/png", "AA"}}},
                                    .is_error = false};
                }));
  register_tool(
      tools, std::make_shared<ScriptedTool>("Fails", false, [](const Json&, const ToolContext&) {
        return ToolOutcome(std::unexpected(ToolError::invalid_input("Missing 'file_path' field")));
      }));
  // The only safe tool of the batch, so its exception is raised on a parallel thread and must
  // still come back as an ordinary outcome.
  register_tool(tools, std::make_shared<ScriptedTool>(
                           "Throws", true, [](const Json&, const ToolContext&) -> ToolOutcome {
                             throw std::runtime_error("boom");
                           }));
  register_tool(
      tools, std::make_shared<ScriptedTool>("Two", false, [](const Json&, const ToolContext&) {
        // The image between the two texts must add no separator of its own, so the text is "a\nb"
        // and not "a\n\nb".
        return ToolResult{
            .content = {ToolResultText{"a"}, ToolResultImage{{"b", "c", "d"}}, ToolResultText{"b"}},
            .is_error = false};
      }));
  const auto batch =
      run({tool_use("1", "Image", {}), tool_use("2", "Nope", {{"x", 1}}),
           tool_use("3", "Fails", {}), tool_use("4", "Throws", {}), tool_use("5", "Two", {})},
          tools);
  // Call 4 comes first as the sole parallel one; the other four, the unknown name included, keep
  // their request order.
  ASSERT_EQ(ids(batch.outcomes), (std::vector<std::string>{"4", "1", "2", "3", "5"}));
  const auto& o = batch.outcomes;
  EXPECT_EQ(o[0].content,
            (std::vector<ToolResultContentBlock>{ToolResultText{"Tool execution failed: boom"}}));
  EXPECT_TRUE(o[0].is_error);
  EXPECT_EQ(outcome_text(o[1]), "");
  EXPECT_FALSE(o[1].is_error);
  EXPECT_EQ(o[1].content.size(), 1u);
  EXPECT_EQ(outcome_text(o[2]), "Unknown tool: Nope. Use ToolSearch to discover available tools.");
  EXPECT_TRUE(o[2].is_error);
  EXPECT_EQ(outcome_text(o[3]), "Invalid input: Missing 'file_path' field");
  EXPECT_TRUE(o[3].is_error);
  EXPECT_EQ(outcome_text(o[4]), "a\nb");

  const ApiMessage message = tool_results_message(o);
  EXPECT_EQ(message.role, ApiRole::User);
  ASSERT_EQ(message.content.size(), 5u);
  // The image survives in the message sent to the model even though outcome_text gives an empty
  // string for it.
  EXPECT_EQ(std::get<ToolResultBlock>(message.content[1]).content, o[1].content);
}

// The callback refuses the call with n = 1 and swaps the input of the other from n = 2 to n = 99.
// The tool therefore runs once, with 99, while the start event still shows 2.
TEST(ToolCalls, PermissionRefusesOrReplacesTheInput) {
  auto tool = std::make_shared<ScriptedTool>("Edit", false, echo);
  ToolMap tools;
  register_tool(tools, tool);
  std::vector<std::string> asked;
  PermissionCallback permission = [&](const std::string& name, const Json& input, std::stop_token) {
    // Edit is not concurrency safe, so the questions come one at a time and the vector needs no
    // lock.
    asked.push_back(name + " " + tarsk::base::json::compact(input));
    if (input.at("n") == 1) return PermissionDecision::deny("User denied permission");
    return PermissionDecision::allow_with_input({{"n", 99}});
  };
  const auto batch = run({tool_use("a", "Edit", {{"n", 1}}), tool_use("b", "Edit", {{"n", 2}})},
                         tools, {}, permission);
  EXPECT_EQ(asked, (std::vector<std::string>{R"(Edit {"n":1})", R"(Edit {"n":2})"}));
  EXPECT_EQ(outcome_text(batch.outcomes[0]), "User denied permission");
  EXPECT_TRUE(batch.outcomes[0].is_error);
  EXPECT_EQ(outcome_text(batch.outcomes[1]), R"({"n":99})");
  ASSERT_EQ(tool->inputs().size(), 1u);
  // The start message shows the model's own input.
  EXPECT_EQ(*std::get<sdk::ToolStart>(batch.messages[1]).input, Json({{"n", 2}}));
}

TEST(ToolCalls, AbortOutcomes) {
  std::stop_source abort;
  // A tool that ignores the abort is abandoned after the grace; one that
  // finishes within it keeps its result; later calls never run.
  auto stubborn =
      std::make_shared<ScriptedTool>("Stubborn", false, [&](const Json&, const ToolContext&) {
        // Setting the abort from inside the tool guarantees that the call has already started. The
        // source is touched only before the sleep, so the abandoned call does not reach for it
        // while later cases replace it.
        abort.request_stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return ToolResult::text("too late");
      });
  auto polite =
      std::make_shared<ScriptedTool>("Polite", false, [&](const Json&, const ToolContext& ctx) {
        abort.request_stop();
        while (!ctx.abort.stop_requested()) std::this_thread::yield();
        return ToolResult::text("cleaned up");
      });
  auto never = std::make_shared<ScriptedTool>("Never", false, echo);
  ToolMap tools;
  for (auto t : {stubborn, polite, never}) register_tool(tools, t);

  // The grace of 100 ms is far shorter than the tool's 1500 ms sleep, so the "too late" result
  // cannot arrive in time.
  auto batch = run({tool_use("1", "Stubborn", {}), tool_use("2", "Never", {})}, tools,
                   abort.get_token(), {}, std::chrono::milliseconds(100));
  EXPECT_EQ(outcome_text(batch.outcomes[0]), "Tool aborted before cleanup completed");
  // A call that never started still gets an outcome, so its tool use is not left without a result.
  EXPECT_EQ(outcome_text(batch.outcomes[1]), "Tool aborted before start");
  EXPECT_EQ(never->calls(), 0);

  // A stop request cannot be taken back, so each case needs a new source. The lambdas hold the
  // variable by reference and therefore act on the new one.
  abort = std::stop_source();
  batch = run({tool_use("1", "Polite", {})}, tools, abort.get_token());
  EXPECT_EQ(outcome_text(batch.outcomes[0]), "cleaned up");

  // Aborted while permission is being decided: the tool is not run.
  abort = std::stop_source();
  PermissionCallback deciding = [&](const std::string&, const Json&, std::stop_token) {
    abort.request_stop();
    // The answer is "allow", but the abort set just before it wins.
    return PermissionDecision::allow();
  };
  batch = run({tool_use("1", "Never", {})}, tools, abort.get_token(), deciding);
  EXPECT_EQ(outcome_text(batch.outcomes[0]), "Tool aborted");
  EXPECT_EQ(never->calls(), 0);
}

// A call whose start cannot be announced is not run, while a sender that never had a channel holds
// nothing back.
TEST(ToolCalls, AGoneReceiverStopsCallsBeforeTheyStart) {
  auto tool = std::make_shared<ScriptedTool>("Read", true, echo);
  ToolMap tools;
  register_tool(tools, tool);
  // There is room for four messages, so the refusal comes from the missing receiver and not from a
  // full channel.
  auto [events, receiver] = sdk_channel(4);
  { auto gone = std::move(receiver); }
  const ToolContext context{.cwd = "", .shell = std::nullopt, .tool_text = "", .abort = {}};
  const auto outcomes = run_tool_calls({tool_use("1", "Read", {})}, tools, context, events, {});
  EXPECT_EQ(outcome_text(outcomes[0]), "Event receiver dropped before tool start");
  EXPECT_EQ(tool->calls(), 0);

  // Without a channel the call simply runs.
  const auto without = run_tool_calls({tool_use("1", "Read", {})}, tools, context, SdkSender(), {});
  // The empty braces make a null JSON value, which the echo tool prints as "null".
  EXPECT_EQ(outcome_text(without[0]), "null");
}

// A running tool can find out its own tool-use id and send events through the run's channel
// without being handed either as an argument.
TEST(ToolCalls, TheRunningToolSeesItsCallAndTheRunsSender) {
  auto tool = std::make_shared<ScriptedTool>("Bash", false, [](const Json&, const ToolContext&) {
    auto context = current_tool_event_context();
    // If the context were not set during the call, the tool would answer with an error and the
    // "done" check below would fail.
    if (!context) return ToolResult::error("no context");
    task_event_sender().send(sdk::ToolOutput{
        .tool_use_id = context->tool_use_id, .tool_name = "Bash", .content = "line"});
    return ToolResult::text("done");
  });
  ToolMap tools;
  register_tool(tools, tool);
  const auto batch = run({tool_use("t9", "Bash", {})}, tools);
  EXPECT_EQ(outcome_text(batch.outcomes[0]), "done");
  const auto outputs = testing::of_kind<sdk::ToolOutput>(batch.messages);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].tool_use_id, "t9");
  // The context belongs to the call alone; nothing of it may remain in the calling thread
  // afterwards.
  EXPECT_FALSE(current_tool_event_context());
}

}  // namespace
}  // namespace cadrel
