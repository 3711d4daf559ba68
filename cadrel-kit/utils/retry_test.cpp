/*
 * Checks the retry helpers first as pure functions over tables of cases, then the whole retry loop
 * against a scripted client. The loop tests share one runner, which feeds in the answers, replaces
 * the clock and the sleep, and gathers what the call returned, sent, logged and slept. No real
 * time passes, so waits can be compared exactly.
 */
#include "cadrel-kit/utils/retry.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cadrel-kit/testing/scripted.hpp"

namespace cadrel {
namespace {

using testing::ScriptedApiClient;
using testing::text_answer;

// "my-gpt-4o" shows that the gpt-4o rule looks at the start of the name, while "claude-opus-4"
// matches its word in the middle. "opus-deepseek" pins the order of the rules.
TEST(Retry, DefaultOutputLimitByModelName) {
  static const struct {
    const char* model;
    std::uint64_t limit;
  } cases[] = {{"gpt-4o-mini", 16384}, {"o3-mini", 100000},      {"o1", 100000},
               {"o4-mini", 100000},    {"claude-opus-4", 32000}, {"claude-sonnet-4", 16000},
               {"claude-haiku", 8192}, {"deepseek-chat", 8192},  {"qwen-max", 16000},
               {"my-gpt-4o", 16000},   {"opus-deepseek", 32000}};
  for (const auto& c : cases) EXPECT_EQ(default_max_tokens(c.model), c.limit) << c.model;
}

// The statuses sit on both sides of each end of the 500 to 599 range. A stream timeout is a
// different kind from a plain timeout and is not retried.
TEST(Retry, RetryableKinds) {
  EXPECT_TRUE(is_retryable(ApiError::http(500, "x")));
  EXPECT_TRUE(is_retryable(ApiError::http(599, "x")));
  EXPECT_FALSE(is_retryable(ApiError::http(499, "x")));
  EXPECT_FALSE(is_retryable(ApiError::http(600, "x")));
  EXPECT_TRUE(is_retryable(ApiError::rate_limit()));
  EXPECT_TRUE(is_retryable(ApiError::network("x")));
  EXPECT_TRUE(is_retryable(ApiError::timeout()));
  for (const auto& e :
       {ApiError::authentication("x"), ApiError::prompt_too_long("x"), ApiError::parse("x"),
        ApiError::stream_timeout(1, "idle"), ApiError::stream_interrupted("x")}) {
    EXPECT_FALSE(is_retryable(e)) << e.display();
  }
}

// With the default settings the base is 2000 ms and the cap 30000 ms. A nanosecond remainder of
// 500 gives a jitter of exactly 1, so those rows show the exponential part alone: 2000 × 4 = 8000
// for attempt 2.
TEST(Retry, DelayIsCappedExponentialTimesJitterFromTheNanoseconds) {
  const RetrySettings settings;
  static const struct {
    std::uint32_t attempt;
    std::int64_t nanos;
    std::uint64_t wait;
  } cases[] = {
      {0, 0, 1000},              // jitter 0.5
      {0, 3'000'000'375, 1750},  // the sub-second part 375 → jitter 0.875
      {1, 1'000, 2000},          // 1000 mod 1000 = 0 → jitter 0.5
      {1, 1'125, 2500},          // 4000 × 0.625
      {2, 500, 8000},
      {4, 500, 30000},  // 32000 capped to 30000
      {0, -5, 1000},    // before the epoch: 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_delay_ms(settings, c.attempt, c.nanos), c.wait) << c.attempt << " " << c.nanos;
  }
}

// 2100 checks that trailing zeros are trimmed, 8000 that a whole second has no point, and 999 the
// last value shown in milliseconds.
TEST(Retry, ShortDurationText) {
  EXPECT_EQ(short_duration_text(std::chrono::milliseconds(2154)), "2.154s");
  EXPECT_EQ(short_duration_text(std::chrono::milliseconds(2100)), "2.1s");
  EXPECT_EQ(short_duration_text(std::chrono::milliseconds(8000)), "8s");
  EXPECT_EQ(short_duration_text(std::chrono::milliseconds(999)), "999ms");
}

struct RetryRun {
  ApiResult result;
  std::vector<SDKMessage> messages;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> warnings;
  std::size_t attempts;
};

// Runs one call with the default retry settings. When `stop` is given, the call gets its token and
// the first sleep requests the stop.
RetryRun run_with(std::vector<ApiResult> answers, std::stop_source* stop = nullptr) {
  ScriptedApiClient client;
  for (auto& answer : answers) client.push(std::move(answer));
  RetryRun run;
  // The fixed time ends in 250, so each wait in these runs has the same jitter.
  RetryEnvironment env{.wall_clock_nanos = [] { return std::int64_t{1'700'000'000'000'000'250}; },
                       .sleep =
                           [&](std::chrono::milliseconds d, std::stop_token) {
                             run.sleeps.push_back(d);
                             // Requesting the stop inside the sleep means the call can notice it
                             // only after the failure was logged and reported, at the check that
                             // follows the wait.
                             if (stop) stop->request_stop();
                           }};
  auto [events, receiver] = sdk_channel(64);
  // The log capture must exist before the call and be read before it goes out of scope.
  testing::LogLines logs;
  const std::vector<ApiMessage> messages = {text_message(ApiRole::User, "hi")};
  run.result = call_model_with_retry(ModelCallParts{.model = "gpt-4o",
                                                    .max_tokens = std::nullopt,
                                                    .messages = messages,
                                                    .system = {},
                                                    .tools = {},
                                                    .thinking = std::nullopt},
                                     RetrySettings{}, client, events,
                                     stop ? stop->get_token() : std::stop_token(), env);
  // The local sender is replaced before the receiver is drained, so this function no longer holds
  // the one the call used.
  events = SdkSender();
  run.messages = testing::drain(receiver);
  run.warnings = logs.warnings();
  run.attempts = client.requests().size();
  // No limit was set, so the request must carry the default for "gpt-4o".
  EXPECT_EQ(client.requests().at(0).max_tokens, 16384u);
  return run;
}

// Three different retryable failures use up the three allowed retries, and the fourth request
// still succeeds.
TEST(Retry, ThreeServerErrorsThenAnAnswer) {
  auto run = run_with({std::unexpected(ApiError::http(503, "busy")),
                       std::unexpected(ApiError::network("reset")),
                       std::unexpected(ApiError::rate_limit()), text_answer("ok")});
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.attempts, 4u);
  const auto stages = testing::of_kind<sdk::Stage>(run.messages);
  // A fatal check, because the loop below indexes the stages.
  ASSERT_EQ(stages.size(), 3u);
  // Jitter 0.5 + 250/1000: 2000, 4000 and 8000 times 0.75.
  const std::uint64_t waits[] = {1500, 3000, 6000};
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(stages[i],
              (sdk::Stage{.stage = "", .retry_attempt = i + 1, .retry_wait_ms = waits[i]}));
    EXPECT_EQ(run.sleeps[i], std::chrono::milliseconds(waits[i]));
  }
  ASSERT_EQ(run.warnings.size(), 3u);
  EXPECT_EQ(run.warnings[0],
            "cadrel::utils::retry: Retrying after error (attempt 1/3): HTTP error: 503 - busy. "
            "Waiting 1.5s");
  EXPECT_EQ(run.warnings[2],
            "cadrel::utils::retry: Retrying after error (attempt 3/3): Rate limit exceeded. "
            "Waiting 6s");
}

// The last of four failures must be the one returned, and the unused fifth answer shows that no
// further request is made. The fourth failure sends no stage, since no retry follows it.
TEST(Retry, GivesUpAfterTheThirdRetryAndAtOnceOnOtherErrors) {
  auto four = run_with({std::unexpected(ApiError::http(503, "a")),
                        std::unexpected(ApiError::http(503, "b")),
                        std::unexpected(ApiError::http(503, "c")),
                        std::unexpected(ApiError::http(503, "d")), text_answer("never")});
  ASSERT_FALSE(four.result.has_value());
  EXPECT_EQ(four.result.error().message(), "d");
  EXPECT_EQ(four.attempts, 4u);
  EXPECT_EQ(testing::of_kind<sdk::Stage>(four.messages).size(), 3u);

  for (ApiError error : {ApiError::http(400, "bad"), ApiError::authentication("bad key"),
                         ApiError::stream_interrupted("cut")}) {
    auto once = run_with({std::unexpected(error), text_answer("never")});
    EXPECT_EQ(once.result, ApiResult(std::unexpected(error)));
    EXPECT_EQ(once.attempts, 1u);
    // An error that is not retried must leave no stage behind, as the event is sent only ahead of
    // a wait.
    EXPECT_TRUE(once.messages.empty());
  }
}

// A timeout would normally be retried, so the single attempt is due to the stop alone.
TEST(Retry, AStopDuringTheWaitEndsTheCall) {
  std::stop_source stop;
  auto run = run_with({std::unexpected(ApiError::timeout()), text_answer("never")}, &stop);
  EXPECT_FALSE(run.result.has_value());
  EXPECT_EQ(run.attempts, 1u);
}

}  // namespace
}  // namespace cadrel
