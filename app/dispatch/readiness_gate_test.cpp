/*
 * Drives the gate from the test thread and records which invocations were handed on and which
 * answers they got. The hour-long deadlines keep the watcher out of a test, while the 200 ms one
 * lets it act. The `Recorder` is declared before the gate in each test, because the gate's
 * destructor may still answer into it.
 */
#include "app/dispatch/readiness_gate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Invocations whose answers and hand-ons are recorded.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> handed_on;
  std::vector<std::string> answers;

  // Each answer is noted as "{command}: {body}", for example "early: Tarsk is still starting", so
  // one list shows who was answered and with what.
  platform::Invocation invocation(const std::string& command) {
    platform::Invocation out;
    out.command = command;
    out.responder = std::make_shared<platform::Responder>([this, command](auto answer) {
      std::lock_guard lock(mutex);
      answers.push_back(command + ": " + answer.body);
    });
    return out;
  }
  ReadinessGate::HandOn hand_on() {
    return [this](platform::Invocation invocation) {
      {
        std::lock_guard lock(mutex);
        handed_on.push_back(invocation.command);
      }
      // Outside the lock on purpose: the responder above locks the same mutex, which is not
      // recursive, so answering under it would deadlock.
      invocation.responder->answer(platform::InvokeAnswer::json("null"));
    };
  }
  // Returns a copy taken under the lock, as the gate's watcher thread may be adding an answer at
  // the same moment.
  std::vector<std::string> answers_now() {
    std::lock_guard lock(mutex);
    return answers;
  }
};

TEST(ReadinessGate, ParksUntilOpenThenHandsOnInArrivalOrder) {
  Recorder r;
  ReadinessGate gate(std::chrono::steady_clock::now() + 1h);
  for (const char* name : {"a", "b", "c"}) gate.pass(r.invocation(name), r.hand_on());
  EXPECT_THAT(r.handed_on, IsEmpty());
  EXPECT_THAT(r.answers_now(), IsEmpty());
  EXPECT_FALSE(gate.is_open());

  gate.open();
  EXPECT_TRUE(gate.is_open());
  EXPECT_THAT(r.handed_on, ElementsAre("a", "b", "c"));
  gate.pass(r.invocation("d"), r.hand_on());
  gate.open();  // again: nothing changes
  EXPECT_THAT(r.handed_on, ElementsAre("a", "b", "c", "d"));
}

TEST(ReadinessGate, PastTheDeadlineTheAnswerSaysTarskIsStillStarting) {
  Recorder r;
  ReadinessGate gate(std::chrono::steady_clock::now() + 200ms);
  gate.pass(r.invocation("early"), r.hand_on());
  // Polls for up to 5 seconds (500 times 10 ms) rather than sleeping a fixed time, since the
  // refusal comes from the watcher thread some time after the 200 ms.
  for (int i = 0; i < 500 && r.answers_now().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_THAT(r.answers_now(), ElementsAre("early: Tarsk is still starting"));
  // Still closed and too late: answered at once.
  gate.pass(r.invocation("late"), r.hand_on());
  EXPECT_THAT(r.answers_now(),
              ElementsAre("early: Tarsk is still starting", "late: Tarsk is still starting"));
  // Set-up ends after all: from now on everything passes.
  gate.open();
  gate.pass(r.invocation("after"), r.hand_on());
  // Neither "early" nor "late" appears: an invocation that has been refused is not handed on by a
  // later `open`.
  EXPECT_THAT(r.handed_on, ElementsAre("after"));
}

// The inner block ends the gate's life with one invocation parked and the deadline an hour off, so
// the answer can only come from the destructor.
TEST(ReadinessGate, AGateThatGoesAnswersWhatItHeld) {
  Recorder r;
  {
    ReadinessGate gate(std::chrono::steady_clock::now() + 1h);
    gate.pass(r.invocation("held"), r.hand_on());
  }
  EXPECT_THAT(r.answers_now(), ElementsAre("held: Tarsk is still starting"));
  EXPECT_THAT(r.handed_on, IsEmpty());
}

}  // namespace
}  // namespace tarsk::app
