#include "app/startup/first_answer_hold.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarsk::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An invocation whose answer lands in `answers` (the kind's body, in order).
platform::Invocation invocation_into(std::vector<std::string>& answers) {
  platform::Invocation invocation;
  invocation.command = "get_settings";
  invocation.responder = std::make_shared<platform::Responder>(
      [&answers](platform::InvokeAnswer answer) { answers.push_back(answer.body); });
  return invocation;
}

TEST(FirstAnswerHoldTest, HeldWorkRunsInOrderAfterTheFirstAnswerIsDelivered) {
  auto hold = std::make_shared<FirstAnswerHold>();
  std::vector<std::string> events;
  hold->hold([&] { events.push_back("first task"); });
  hold->hold([&] { events.push_back("second task"); });

  std::vector<std::string> answers;
  platform::Invocation invocation = invocation_into(answers);
  hold->watch(invocation);
  EXPECT_THAT(events, IsEmpty());
  EXPECT_FALSE(hold->released());

  // The answer reaches the caller before the held work starts.
  hold->hold([&] { events.push_back("answered " + std::to_string(answers.size())); });
  EXPECT_TRUE(invocation.responder->answer(platform::InvokeAnswer::json("{}")));
  EXPECT_THAT(answers, ElementsAre("{}"));
  EXPECT_THAT(events, ElementsAre("first task", "second task", "answered 1"));
  EXPECT_TRUE(hold->released());

  // Released once: later answers run nothing again, later work runs at once,
  // and later invocations keep their own responder.
  std::vector<std::string> later_answers;
  platform::Invocation later = invocation_into(later_answers);
  const platform::Responder* own = later.responder.get();
  hold->watch(later);
  EXPECT_EQ(later.responder.get(), own);
  hold->hold([&] { events.push_back("after"); });
  hold->release();
  EXPECT_THAT(events, ElementsAre("first task", "second task", "answered 1", "after"));
}

TEST(FirstAnswerHoldTest, ACommandDroppedUnansweredStillGetsItsErrorAndReleases) {
  auto hold = std::make_shared<FirstAnswerHold>();
  bool ran = false;
  hold->hold([&] { ran = true; });
  std::vector<std::string> answers;
  {
    platform::Invocation invocation = invocation_into(answers);
    hold->watch(invocation);
  }  // dropped without an answer
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers.front().empty());
  EXPECT_TRUE(ran);
}

TEST(FirstAnswerHoldTest, TheLimitReleasesWhenNoCommandComes) {
  auto hold = std::make_shared<FirstAnswerHold>();
  int runs = 0;
  hold->hold([&] { ++runs; });
  hold->release();  // what the timer at the end of set-up calls
  hold->release();
  EXPECT_EQ(runs, 1);
  // A command still in flight at the release answers as it would have.
  std::vector<std::string> answers;
  platform::Invocation invocation = invocation_into(answers);
  hold->watch(invocation);
  invocation.responder->answer(platform::InvokeAnswer::error("boom"));
  EXPECT_THAT(answers, ElementsAre("boom"));
  EXPECT_EQ(runs, 1);
}

TEST(FirstAnswerHoldTest, AnAnswerAndTheLimitTogetherRunTheHeldWorkOnce) {
  for (int round = 0; round < 50; ++round) {
    auto hold = std::make_shared<FirstAnswerHold>();
    std::atomic<int> runs{0};
    hold->hold([&] { runs.fetch_add(1); });
    std::vector<std::string> answers;
    platform::Invocation invocation = invocation_into(answers);
    hold->watch(invocation);
    std::thread limit([&] { hold->release(); });
    std::thread worker([&] { invocation.responder->answer(platform::InvokeAnswer::json("{}")); });
    hold->hold([&] { runs.fetch_add(1); });  // set-up still holding on the loop
    limit.join();
    worker.join();
    EXPECT_EQ(runs.load(), 2);
    EXPECT_THAT(answers, ElementsAre("{}"));
  }
}

}  // namespace
}  // namespace tarsk::app
