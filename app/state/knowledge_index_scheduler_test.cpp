/*
 * Drives the scheduler with a hand-moved clock and an inline executor, so admissions happen inside
 * `submit`, `release` or `advance` and can be checked right after. Jobs log their name and start
 * time in `started_` and park their slot in `held_`, which keeps the gate occupied until the test
 * lets go. The last test uses the real clock and threads instead.
 */
#include "app/state/knowledge_index_scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Admitted jobs are kept for the test to run; each job keeps its slot until
// the test releases it, and records its start on the test's clock.
class AdmissionTest : public ::testing::Test {
 protected:
  // The task runs on the calling thread, before the scheduler call returns. The clock reads `now_`
  // at each call, so it follows `advance`.
  KnowledgeIndexScheduler scheduler_{[](std::function<void()> task) {
                                       task();
                                       return true;
                                     },
                                     [this] { return now_; }};

  void submit(const std::string& kb, std::optional<std::int64_t> concurrency,
              std::optional<std::int64_t> interval, const std::string& name) {
    scheduler_.submit(kb, concurrency, interval, [this, name](IndexSlot slot) {
      started_.push_back(name + "@" + std::to_string((now_ - Clock::time_point{}) / 1ms));
      held_[name] = std::move(slot);
    });
  }
  void release(const std::string& name) { held_.at(name).release(); }
  void advance(std::chrono::milliseconds by) {
    now_ += by;
    scheduler_.admit_due_for_testing();
  }

  Clock::time_point now_{};
  std::vector<std::string> started_;
  // Declared after `scheduler_` and so destroyed before it: slots still held at the end of a test
  // are released into a live scheduler.
  std::map<std::string, IndexSlot> held_;
};

TEST_F(AdmissionTest, LimitsConcurrencyPerBase) {
  submit("kb", 2, std::nullopt, "a");
  submit("kb", 2, std::nullopt, "b");
  // Two of two units are taken, so this one waits until "b" is released at 5 ms. "a" and "c" then
  // hold the units.
  submit("kb", 2, std::nullopt, "c");
  // Another base is never held up by this one.
  submit("other", 1, std::nullopt, "x");
  EXPECT_EQ(started_, (std::vector<std::string>{"a@0", "b@0", "x@0"}));
  EXPECT_EQ(scheduler_.queued("kb"), 1u);
  advance(5ms);
  release("b");
  EXPECT_EQ(started_.back(), "c@5");
  EXPECT_EQ(scheduler_.running("kb"), 2u);
  // A slot is given back once, however often it is released.
  release("a");
  release("a");
  release("c");
  EXPECT_EQ(scheduler_.running("kb"), 0u);
}

// Admitting "a" at 0 sets the next start to 1500. The release at 500 frees the only unit, yet "b"
// still waits at 1499 and starts at exactly 1500.
TEST_F(AdmissionTest, SpacesAdmissionsFromGrantToGrant) {
  submit("kb", std::nullopt, 1500, "a");
  submit("kb", std::nullopt, 1500, "b");
  advance(500ms);
  release("a");
  EXPECT_EQ(started_, (std::vector<std::string>{"a@0"}));
  advance(999ms);
  EXPECT_EQ(started_.size(), 1u);
  advance(1ms);
  EXPECT_EQ(started_, (std::vector<std::string>{"a@0", "b@1500"}));

  // The limit of 3 would fit all of these at once, so the spacing alone sets them 1000 ms apart.
  // The clock already stands at 1500.
  submit("three", 3, 1000, "p");
  submit("three", 3, 1000, "q");
  submit("three", 3, 1000, "r");
  advance(1000ms);
  advance(1000ms);
  EXPECT_EQ(std::vector<std::string>(started_.begin() + 2, started_.end()),
            (std::vector<std::string>{"p@1500", "q@2500", "r@3500"}));
}

TEST_F(AdmissionTest, CancelledWaitersNeverRun) {
  submit("kb", 1, std::nullopt, "a");
  auto queued = scheduler_.submit("kb", 1, std::nullopt,
                                  [this](IndexSlot) { started_.push_back("cancelled job ran"); });
  submit("kb", 1, std::nullopt, "c");
  EXPECT_TRUE(queued->cancel());
  // The freed unit passes over the cancelled job and goes to "c" in the same call, with the clock
  // still at 0.
  release("a");
  EXPECT_EQ(started_, (std::vector<std::string>{"a@0", "c@0"}));
  EXPECT_EQ(scheduler_.queued("kb"), 0u);
}

// One input serves both settings: 25 is cut to a limit of 10 but remains a spacing of 25 ms, which
// has no upper bound.
TEST(AdmissionSettings, ClampsLimitAndSpacing) {
  const struct {
    std::optional<std::int64_t> value;
    std::size_t limit;
    std::int64_t spacing_ms;
  } cases[] = {{std::nullopt, 1, 0}, {0, 1, 0}, {-4, 1, 0}, {3, 3, 3}, {25, 10, 25}};
  for (const auto& c : cases) {
    EXPECT_EQ(KnowledgeIndexScheduler::clamp_limit(c.value), c.limit);
    EXPECT_EQ(KnowledgeIndexScheduler::spacing(c.value).count(), c.spacing_ms);
  }
}

// With the real clock a job held back by the spacing starts on its own.
TEST(AdmissionTimer, StartsSpacedJobsWithoutFurtherCalls) {
  std::vector<std::jthread> threads;
  std::mutex mu;
  KnowledgeIndexScheduler scheduler([&](std::function<void()> task) {
    // The executor is called from the test's thread and from the scheduler's timer thread, so the
    // vector needs a lock.
    std::lock_guard lock(mu);
    threads.emplace_back(std::move(task));
    return true;
  });
  std::promise<void> second;
  scheduler.submit("kb", 2, 30, [](IndexSlot) {});
  // The limit of 2 leaves a unit free, so it is the 30 ms spacing that holds this job back.
  scheduler.submit("kb", 2, 30, [&](IndexSlot) { second.set_value(); });
  EXPECT_EQ(second.get_future().wait_for(30s), std::future_status::ready);
  std::lock_guard lock(mu);
  // Joins the job threads while `second` and `scheduler` still exist, since the jobs use the
  // promise and release their slots into the scheduler.
  threads.clear();
}

}  // namespace
}  // namespace tarsk::app
