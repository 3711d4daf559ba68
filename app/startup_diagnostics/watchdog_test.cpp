/*
 * Checks the watchdog in two ways: the loop runs in the test's own thread on a clock that moves
 * when the loop sleeps, and the owning handle runs with real threads. In the first kind, scripted
 * steps change the start-up record between polls, and the log and the launch times are compared
 * with exact values. The second kind covers prompt stopping and taking a shown message down before
 * the join returns. One further test calls the message body directly.
 */
#include "app/startup_diagnostics/watchdog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/headless_host.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::app {
namespace {

using tarsk::testing::LogCapture;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The watchdog on a fake clock: each sleep moves time on and then runs the
// scripted start-up steps that are due, so a whole start takes no real time.
class WatchdogTest : public ::testing::Test {
 protected:
  SteadyTime start_ = SteadyTime{} + 1h;
  SteadyTime now_ = start_;
  std::multimap<std::chrono::milliseconds, std::function<void()>> script_;
  std::vector<std::chrono::milliseconds> sleeps_;  // overrides of the poll length, in order
  std::vector<std::int64_t> dialogs_at_ms_;
  // Its clock reads now_, so now_ has to be declared, and thus initialised, above it.
  StartupPhase startup_ = new_startup_phase("process.start", [this] { return now_; });
  LogCapture log_;

  void at(std::chrono::milliseconds when, std::function<void()> step) {
    script_.emplace(when, std::move(step));
  }
  void finish_at(std::chrono::milliseconds when) {
    at(when, [this] { finish_startup_presented(*startup_.state, StartupSurface::App); });
  }

  void run() {
    WatchdogOptions options;
    options.now = [this] { return now_; };
    options.sleep = [this](std::chrono::milliseconds d) {
      if (!sleeps_.empty()) {
        d = sleeps_.front();
        sleeps_.erase(sleeps_.begin());
      }
      // Time moves before the steps run, so a step sees the end of the poll, not its scripted
      // time: one set for 1900 ms runs at 2000 ms.
      now_ += d;
      while (!script_.empty() && start_ + script_.begin()->first <= now_) {
        // Taken out of the map before it is called, so a step can itself schedule another with
        // at().
        auto step = std::move(script_.begin()->second);
        script_.erase(script_.begin());
        step();
      }
    };
    options.launch_slow_dialog = [this](const StartupPhase&) {
      dialogs_at_ms_.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_).count());
    };
    // Stays false, so a script has to finish start-up or report its failure; otherwise run() does
    // not return.
    std::atomic<bool> stop{false};
    startup_watchdog_loop(startup_, stop, options);
  }

  std::vector<std::string> heartbeats() const {
    return log_.starting_with("Tarsk startup watchdog heartbeat");
  }
};

TEST_F(WatchdogTest, QuickStartLogsStartAndStopOnly) {
  // The finish takes effect at the 2000 ms poll, and the loop tests for it before the heartbeat
  // due at that same moment, hence no heartbeat and two whole seconds.
  finish_at(1900ms);
  run();
  EXPECT_THAT(heartbeats(), IsEmpty());
  EXPECT_THAT(log_.starting_with("Tarsk startup watchdog"),
              ElementsAre("Tarsk startup watchdog started",
                          "Tarsk startup watchdog stopped elapsed_secs=2"));
}

TEST_F(WatchdogTest, HeartbeatsEveryTwoSecondsNameThePhaseOfTheMoment) {
  // 3000 ms falls on a poll, so the phase is one second old at the 4000 ms beat and three at the
  // 6000 ms one. The finish comes before the 8000 ms beat.
  at(3000ms, [this] { set_startup_phase(startup_, "setup.database"); });
  finish_at(7000ms);
  run();
  EXPECT_THAT(heartbeats(),
              ElementsAre("Tarsk startup watchdog heartbeat elapsed_ms=2000 phase_elapsed_ms=2000 "
                          "startup_phase=\"process.start\"",
                          "Tarsk startup watchdog heartbeat elapsed_ms=4000 phase_elapsed_ms=1000 "
                          "startup_phase=\"setup.database\"",
                          "Tarsk startup watchdog heartbeat elapsed_ms=6000 phase_elapsed_ms=3000 "
                          "startup_phase=\"setup.database\""));
  EXPECT_THAT(dialogs_at_ms_, IsEmpty());
}

TEST_F(WatchdogTest, HeartbeatsMissedByADelayedPollCatchUpOnePerPoll) {
  // The first poll ends at 5000 ms and logs the beat due at 2000; the next, at 5250, logs the one
  // due at 4000. The third is due at 6000, so 5500 and 5750 stay silent.
  sleeps_ = {5000ms};
  finish_at(6100ms);
  run();
  EXPECT_THAT(heartbeats(), ElementsAre(::testing::HasSubstr("elapsed_ms=5000 "),
                                        ::testing::HasSubstr("elapsed_ms=5250 "),
                                        ::testing::HasSubstr("elapsed_ms=6000 ")));
}

TEST_F(WatchdogTest, SlowVisibleStartShowsOneMessageAtFifteenSeconds) {
  finish_at(20000ms);
  run();
  EXPECT_THAT(dialogs_at_ms_, ElementsAre(15000));
  EXPECT_TRUE(startup_.slow_dialog_shown->load());
  // The finish at 20 s comes ahead of the beat due then.
  EXPECT_EQ(heartbeats().size(), 9u);  // 2 s … 18 s
}

TEST_F(WatchdogTest, SlowStartMeantToStayHiddenShowsNoMessage) {
  startup_.startup_window_hidden->store(true);
  finish_at(20000ms);
  run();
  EXPECT_THAT(dialogs_at_ms_, IsEmpty());
  EXPECT_EQ(heartbeats().size(), 9u);
}

TEST_F(WatchdogTest, FailureBeforeFifteenSecondsStopsTheWatchdog) {
  // A reported failure also counts as finished, which ends the loop at the 10,000 ms poll.
  at(10000ms, [this] { report_startup_failure(startup_, StartupError{"boom", {}}); });
  run();
  EXPECT_THAT(dialogs_at_ms_, IsEmpty());
  EXPECT_THAT(log_.starting_with("Tarsk startup watchdog stopped"),
              ElementsAre("Tarsk startup watchdog stopped elapsed_secs=10"));
}

TEST(SlowStartupDialogTest, NamesTheCurrentPhaseAsAWarningUnlessStartUpFinished) {
  auto notifier = std::make_shared<platform::HeadlessNotifier>(false);
  StartupPhase startup = new_startup_phase("process.start");
  startup.messages->notifier = notifier;
  startup.messages->log_path = "/x/t.log";
  startup.messages->locale_for_testing = "ko-KR";
  set_startup_phase(startup, "setup.database");

  show_slow_startup_dialog(startup);
  auto messages = notifier->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].title, "Tarsk 시작 진단");
  EXPECT_EQ(messages[0].text,
            "Tarsk 시작이 아직 완료되지 않았습니다, 현재 단계: setup.database\n\n로그 파일: "
            "/x/t.log\n\n이 메시지를 닫아도 "
            "초기화는 중단되지 않습니다");
  EXPECT_EQ(messages[0].level, platform::MessageLevel::Warning);

  // Once start-up is finished, the call returns before it builds a message, so the count stays at
  // one.
  finish_startup_presented(*startup.state, StartupSurface::App);
  show_slow_startup_dialog(startup);
  EXPECT_EQ(notifier->messages().size(), 1u);
}

TEST(StartupWatchdogThreadTest, StopsWithinAPollWhenAsked) {
  StartupPhase startup = new_startup_phase("process.start");
  LogCapture log;
  // Default options mean the real clock and 250 ms polls, so the one-second limit leaves room for
  // a stop that lands early in a sleep.
  StartupWatchdog watchdog = start_startup_watchdog(startup);
  auto began = std::chrono::steady_clock::now();
  watchdog.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_THAT(log.starting_with("Tarsk startup watchdog stopped"), ::testing::SizeIs(1));
}

// A message box that stays up until the program takes it down.
class BlockingNotifier final : public platform::Notifier {
 public:
  void show_message(std::string_view, std::string_view, platform::MessageLevel) override {
    ADD_FAILURE() << "the slow-start message must be one the program can take down";
  }
  void show_message_until(std::string_view, std::string_view text, platform::MessageLevel,
                          std::stop_token stop) override {
    {
      std::lock_guard lock(mutex_);
      shown_ = std::string(text);
    }
    changed_.notify_all();
    std::unique_lock lock(mutex_);
    // The predicate stays false, so a wake-up alone does not end the wait; a stop request does.
    // Waiting on a stop token is why changed_ is a condition_variable_any.
    changed_.wait(lock, stop, [] { return false; });
    taken_down_ = true;
  }
  platform::HostResult<void> notify(std::string_view, std::string_view) override { return {}; }

  std::string wait_until_shown() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return shown_.has_value(); });
    return *shown_;
  }
  bool taken_down() {
    std::lock_guard lock(mutex_);
    return taken_down_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<std::string> shown_;
  bool taken_down_ = false;
};

TEST(StartupWatchdogThreadTest, StoppingTakesTheSlowStartMessageDownAndJoinsItsThread) {
  // Start-up began 20 seconds before the watchdog first looks.
  const SteadyTime began = SteadyTime{} + 1h;
  auto clock_calls = std::make_shared<std::atomic<int>>(0);
  // The first reading serves as the beginning and later ones lie 20 s after it, so the first poll
  // is already past the 15 s limit. The counter is atomic because the watchdog's thread reads the
  // clock too.
  StartupPhase startup = new_startup_phase("process.start", [began, clock_calls] {
    return clock_calls->fetch_add(1) == 0 ? began : began + 20s;
  });
  auto notifier = std::make_shared<BlockingNotifier>();
  startup.messages->notifier = notifier;
  startup.messages->locale_for_testing = "en-US";
  LogCapture log;

  WatchdogOptions options;
  // launch_slow_dialog stays empty, so the handle's own message thread is what runs.
  options.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(1ms); };
  StartupWatchdog watchdog = start_startup_watchdog(startup, options);
  EXPECT_THAT(notifier->wait_until_shown(), ::testing::HasSubstr("process.start"));
  watchdog.stop();
  // No wait is needed: stop() has joined the thread that sets this.
  EXPECT_TRUE(notifier->taken_down());
}

}  // namespace
}  // namespace tarsk::app
