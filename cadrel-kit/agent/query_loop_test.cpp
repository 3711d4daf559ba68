/*
 * Runs the query loop against a scripted model client and checks its return value, the order of
 * the channel messages and the requests the client recorded. Most tests go through run_loop, which
 * fills in a default input, lets the test change it, runs the loop in the calling thread and
 * drains the channel only afterwards. Message sequences are compared by kind name, so an extra,
 * missing or reordered event fails the test. The last test drives the same path through
 * Agent::query, where a failure text becomes a closing Error message.
 */
#include "cadrel-kit/agent/query_loop.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "cadrel-kit/agent/agent.hpp"
#include "cadrel-kit/testing/scripted.hpp"
#include "tests/support/temp_dir.hpp"

namespace cadrel {
namespace {

using testing::ScriptedApiClient;
using testing::ScriptedTool;
using testing::text_answer;
using testing::tool_answer;
using testing::tool_use;

struct LoopRun {
  // Either the final history or the failure text; a failed run has no Result message among
  // `messages`.
  QueryLoopResult result;
  std::vector<SDKMessage> messages;
  // Taken from the client that run_loop creates, so a test that puts another client into the input
  // does not see that client's requests here.
  std::vector<testing::RecordedRequest> requests;
  std::shared_ptr<CostTracker> tracker;
};

// Runs the loop in a folder that is no repository, with a Read tool that
// answers "read {input}" (safe to run in parallel), a Write tool, and the
// answers given. `adjust` changes the input before the run.
LoopRun run_loop(std::vector<ApiResult> answers,
                 const std::function<void(QueryLoopInput&, std::stop_source&)>& adjust = {}) {
  tarsk::testing::TempDir cwd;
  auto client = std::make_shared<ScriptedApiClient>();
  for (auto& answer : answers) client->push(std::move(answer));
  auto tools = std::make_shared<ToolMap>();
  auto reply = [](const Json& input, const ToolContext&) {
    return ToolResult::text("read " + tarsk::base::json::compact(input));
  };
  register_tool(*tools, std::make_shared<ScriptedTool>("Read", true, reply));
  register_tool(*tools, std::make_shared<ScriptedTool>("Write", false, reply));

  // Sends wait for room and nobody reads until the loop has returned, so the capacity must exceed
  // the number of messages in a run. The longest sequence expected below has 11.
  auto [events, receiver] = sdk_channel(256);
  std::stop_source abort;
  QueryLoopInput input;
  input.model = "claude-sonnet-4";
  input.client = client;
  input.messages = {text_message(ApiRole::User, "hello")};
  input.tools = tools;
  input.cwd = cwd.path().string();
  input.max_turns = 10;
  input.abort = abort.get_token();
  input.events = events;
  // A fixed date keeps the context sent to the model the same on every day the tests run.
  input.today = [] { return std::string("2026-01-02"); };
  // Retries go on without a real delay. The abort test replaces this to cancel in the middle of a
  // wait.
  input.retry_environment.sleep = [](std::chrono::milliseconds, std::stop_token) {};
  // Comes after all the defaults so that a test can override any of them, and before the tracker
  // is read and the input moved away.
  if (adjust) adjust(input, abort);
  LoopRun run;
  // The input is moved into the loop below, so the tracker is taken here; the shared pointer lets
  // a test read the totals after the run.
  run.tracker = input.cost_tracker;
  // Drops the local copy of the sender. The remaining one travels with the input and ends with it,
  // so this function holds no sender open when the channel is drained.
  events = SdkSender();
  run.result = run_query_loop(std::move(input));
  run.messages = testing::drain(receiver);
  run.requests = client->requests();
  return run;
}

using Names = std::vector<std::string>;

// The shortest full run: one model call, no tool use, then the finish with its totals.
TEST(QueryLoop, AnAnswerWithoutToolsEndsTheRun) {
  const Usage usage{.input_tokens = 1000,
                    .output_tokens = 100,
                    .cache_creation_input_tokens = 10,
                    .cache_read_input_tokens = 20};
  auto run = run_loop({text_answer("Hi there", usage)});
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(testing::names(run.messages), (Names{"Stage", "System", "Assistant", "Result"}));
  EXPECT_EQ(std::get<sdk::Stage>(run.messages[0]).stage, "preparing_context");
  EXPECT_EQ(std::get<sdk::System>(run.messages[1]).message,
            "Agent started with 2 tools (anthropic)");
  EXPECT_EQ(std::get<sdk::Assistant>(run.messages[2]).usage, usage);

  const auto& result = std::get<sdk::Result>(run.messages[3]);
  EXPECT_EQ(result.text, "Hi there");
  EXPECT_EQ(result.num_turns, 1u);
  EXPECT_EQ(result.usage, usage);
  EXPECT_EQ(result.duration_ms, 0u);
  // Per million tokens the rates are 3 for input, 15 for output, 3.75 for cache writes and 0.30
  // for cache reads: 1000, 100, 10 and 20 tokens give these four terms, 0.0045435 in total.
  EXPECT_DOUBLE_EQ(result.cost_usd, 0.003 + 0.0015 + 0.0000375 + 0.000006);
  // The prompt and the answer; the Result carries the same history that the loop returns.
  ASSERT_EQ(result.messages.size(), 2u);
  EXPECT_EQ(result.messages, *run.result);

  ASSERT_EQ(run.requests.size(), 1u);
  const auto& request = run.requests[0];
  EXPECT_EQ(request.model, "claude-sonnet-4");
  EXPECT_EQ(request.max_tokens, 16000u);
  ASSERT_TRUE(request.system && request.tools);
  EXPECT_EQ(request.system->size(), 2u);  // prompt and context: no repository here
  EXPECT_EQ(request.tools->at(0).name, "Read");
  const auto entry = run.tracker->model_usage().at("claude-sonnet-4");
  EXPECT_EQ(entry.cache_creation_input_tokens, 10u);
  EXPECT_EQ(entry.cache_read_input_tokens, 20u);
}

// The turn counter goes up before the limits are checked, so the reported number includes the turn
// that was refused: with a maximum of 1, the second turn counts 2 > 1 and stops. The budget test
// is "greater or equal", so a budget of 0 stops before the first call. In the last case 1000 input
// tokens cost $0.0030, which passes $0.0020 when turn 2 begins.
TEST(QueryLoop, LimitsStopTheRunWithProgressAndResult) {
  static const struct {
    const char* name;
    std::uint32_t max_turns;
    std::optional<double> budget;
    // How many model calls may happen before the limit takes hold.
    std::size_t answers_used;
    const char* progress;
    std::uint32_t turns;
  } cases[] = {
      {"no turns", 0, std::nullopt, 0, "Reached max turns (0)", 1},
      {"zero budget", 10, 0.0, 0, "Budget exceeded: $0.0000 >= $0.0000", 1},
      {"one turn with tools", 1, std::nullopt, 1, "Reached max turns (1)", 2},
      {"budget reached after a call", 10, 0.002, 1, "Budget exceeded: $0.0030 >= $0.0020", 2},
  };
  for (const auto& c : cases) {
    // The first answer asks for a tool, which forces another turn. The second is there to be left
    // over: a run that passed its limit would fetch it and make one request too many.
    auto run =
        run_loop({tool_answer({tool_use("t1", "Read", {{"f", "a"}})}, {.input_tokens = 1000}),
                  text_answer("never")},
                 [&](QueryLoopInput& in, std::stop_source&) {
                   in.max_turns = c.max_turns;
                   in.max_budget_usd = c.budget;
                 });
    ASSERT_TRUE(run.result) << c.name;
    EXPECT_EQ(run.requests.size(), c.answers_used) << c.name;
    const auto progress = testing::of_kind<sdk::Progress>(run.messages);
    ASSERT_EQ(progress.size(), 1u) << c.name;
    EXPECT_EQ(progress[0].message, c.progress) << c.name;
    // Reaching a limit is a normal finish, so the run still closes with a Result and returns its
    // history.
    ASSERT_EQ(testing::names(run.messages).back(), "Result") << c.name;
    const auto& result = std::get<sdk::Result>(run.messages.back());
    EXPECT_EQ(result.num_turns, c.turns) << c.name;
    // The last assistant message held only a tool use (or there was none).
    EXPECT_EQ(result.text, "") << c.name;
  }
}

// The loop goes on because the answer holds tool uses, not because of its stop reason. The answer
// asks for Write, Read and an unregistered name, which also shows the order in which results come
// back.
TEST(QueryLoop, ToolCallsFeedTheNextTurnWhateverTheStopReason) {
  ModelResponse asks =
      tool_answer({TextBlock{"Let me look. "}, tool_use("w", "Write", {{"f", 1}}),
                   tool_use("r", "Read", {{"f", 2}}), tool_use("x", "Missing", {})});
  // Contradicts the tool uses on purpose: a loop that trusted this field would finish after the
  // first answer.
  asks.stop_reason = "end_turn";
  auto run = run_loop({asks, text_answer("Done.")});
  ASSERT_TRUE(run.result) << run.result.error();
  // The three results follow all three starts because they are sent only once the whole batch has
  // ended.
  EXPECT_EQ(testing::names(run.messages),
            (Names{"Stage", "System", "Assistant", "ToolStart", "ToolStart", "ToolStart",
                   "ToolResult", "ToolResult", "ToolResult", "Assistant", "Result"}));
  const auto results = testing::of_kind<sdk::ToolResult>(run.messages);
  // "r" comes before "w" although the model asked for Write first: Read is safe to run in
  // parallel, and parallel outcomes precede sequential ones.
  EXPECT_EQ(results[0], (sdk::ToolResult{"r", "Read", R"(read {"f":2})", false}));
  EXPECT_EQ(results[1], (sdk::ToolResult{"w", "Write", R"(read {"f":1})", false}));
  // The unregistered tool yields an error result, and the run carries on.
  EXPECT_TRUE(results[2].is_error);

  ASSERT_EQ(run.requests.size(), 2u);
  const auto& second = run.requests[1].messages;
  // The prompt, the assistant's answer, and a single user message holding all the results.
  ASSERT_EQ(second.size(), 3u);
  const auto& blocks = second[2].content;
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(std::get<ToolResultBlock>(blocks[0]).tool_use_id, "r");
  EXPECT_EQ(std::get<ToolResultBlock>(blocks[2]).tool_use_id, "x");
  EXPECT_EQ(std::get<sdk::Result>(run.messages.back()).text, "Done.");
  EXPECT_EQ(std::get<sdk::Result>(run.messages.back()).num_turns, 2u);
}

TEST(QueryLoop, FailuresEndTheRunWithoutAResult) {
  static const struct {
    const char* name;
    ApiResult answer;
    const char* failure;
  } cases[] = {
      {"authentication", std::unexpected(ApiError::authentication("bad key")),
       "Authentication error: bad key. Check your API key."},
      {"client error", std::unexpected(ApiError::http(400, "bad request")),
       "API error: HTTP error: 400 - bad request"},
      {"interrupted",
       std::unexpected(ApiError::stream_interrupted("Provider filtered the response")),
       "API error: Stream interrupted: Provider filtered the response"},
  };
  // Just one answer is scripted per case, so the expected text has to come from the first call and
  // not from a retry.
  for (const auto& c : cases) {
    auto run = run_loop({c.answer});
    ASSERT_FALSE(run.result) << c.name;
    EXPECT_EQ(run.result.error(), c.failure);
    // The failure travels in the return value alone; the loop itself sends neither an Error nor a
    // Result.
    EXPECT_EQ(testing::names(run.messages), (Names{"Stage", "System"})) << c.name;
  }
}

TEST(QueryLoop, AbortInEachPhase) {
  // Before the first turn.
  auto before = run_loop({text_answer("never")},
                         [](QueryLoopInput&, std::stop_source& abort) { abort.request_stop(); });
  EXPECT_EQ(before.result.error(), "Agent cancelled");
  EXPECT_TRUE(before.requests.empty());

  // During the model call.
  auto during_call = run_loop({}, [](QueryLoopInput& in, std::stop_source& abort) {
    // A separate client is needed because its step must capture the run's stop source, which
    // exists only once run_loop is under way.
    auto client = std::make_shared<ScriptedApiClient>();
    client->push([&abort](const ModelRequest& r, const SdkSender& e, std::stop_token stop) {
      // The stop is requested before the waiting step begins, so that step finds it already set
      // and the test needs no second thread.
      abort.request_stop();
      return testing::wait_for_stop_step()(r, e, stop);
    });
    in.client = client;
  });
  EXPECT_EQ(during_call.result.error(), "Agent cancelled");

  // During a retry wait.
  auto during_wait = run_loop({std::unexpected(ApiError::timeout()), text_answer("never")},
                              [](QueryLoopInput& in, std::stop_source& abort) {
                                // Stands in for the retry delay and sets the abort during it. The
                                // second answer would succeed, so the cancelled result shows that
                                // the abort is noticed after the wait.
                                in.retry_environment.sleep = [&abort](auto, std::stop_token) {
                                  abort.request_stop();
                                };
                              });
  EXPECT_EQ(during_wait.result.error(), "Agent cancelled");

  // During the tool calls: their results are neither reported nor kept.
  auto during_tools = run_loop(
      {tool_answer({tool_use("t", "Slow", {})}), text_answer("never")},
      [](QueryLoopInput& in, std::stop_source& abort) {
        // The input holds the map as const, so the extra tool goes into a copy that then replaces
        // it.
        auto tools = std::make_shared<ToolMap>(*in.tools);
        register_tool(*tools, std::make_shared<ScriptedTool>(
                                  "Slow", false, [&abort](const Json&, const ToolContext&) {
                                    abort.request_stop();
                                    return ToolResult::text("finished anyway");
                                  }));
        in.tools = tools;
      });
  EXPECT_EQ(during_tools.result.error(), "Agent cancelled");
  // The tool did return a result, yet no ToolResult follows its start.
  EXPECT_EQ(testing::names(during_tools.messages),
            (Names{"Stage", "System", "Assistant", "ToolStart"}));
}

TEST(QueryLoop, AGitFailureFailsThePreparation) {
  tarsk::testing::TempDir repo;
  // An empty .git folder is enough to make the loop try git for its context.
  std::filesystem::create_directories(repo.path() / ".git");
  auto run = run_loop({text_answer("never")}, [&](QueryLoopInput& in, std::stop_source&) {
    in.cwd = repo.path().string();
    // A path inside the fresh temporary folder, so the program is certain not to exist.
    in.git.program = (repo.path() / "no-such-git").string();
  });
  EXPECT_EQ(run.result.error(), "failed to run git: No such file or directory");
  // The context is built before the "Agent started" message, so only the stage was reported.
  EXPECT_EQ(testing::names(run.messages), (Names{"Stage"}));
}

TEST(QueryLoop, ARunWithoutListenerGoesOn) {
  auto client = std::make_shared<ScriptedApiClient>(true);
  client->push(text_answer("fine"));
  // With room for one message and no receiver, a loop that merely waited for space would hang at
  // its second send.
  auto [events, receiver] = sdk_channel(1);
  { auto gone = std::move(receiver); }
  QueryLoopInput input;
  input.model = "m";
  input.client = client;
  input.messages = {text_message(ApiRole::User, "hi")};
  input.max_turns = 3;
  input.events = events;
  const auto result = run_query_loop(std::move(input));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->size(), 2u);
}

// One agent is queried twice, first with a success and then with a failure, to check the closing
// message of each and what history passes between them.
TEST(Agent, QuerySendsResultOrErrorLast) {
  auto client = std::make_shared<ScriptedApiClient>(true);
  client->push(text_answer("one"));
  client->push(std::unexpected(ApiError::authentication("expired")));
  tarsk::testing::TempDir cwd;
  AgentOptions options;
  options.model = "gpt-4o";
  options.client = client;
  options.cwd = cwd.path().string();
  Agent agent(std::move(options));

  for (const char* last : {"Result", "Error"}) {
    std::stop_source abort;
    Agent::Run run = agent.query("hi", abort.get_token());
    const auto messages = testing::drain(run.messages);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(testing::names(messages).back(), last);
    EXPECT_EQ(std::get<sdk::System>(messages[1]).message, "Agent started with 0 tools (openai)");
  }
  // The answer "one" is not kept in the agent's history, so the second run starts with two user
  // prompts in a row.
  EXPECT_EQ(agent.history().size(), 2u);  // the two prompts
  // The second run saw the first prompt and the new one, merged into one user message.
  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].messages.size(), 1u);
  EXPECT_EQ(requests[1].messages[0].content.size(), 2u);
}

}  // namespace
}  // namespace cadrel
