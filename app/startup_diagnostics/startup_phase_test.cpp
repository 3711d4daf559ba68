/*
 * Drives the start-up record with a hand-moved clock and checks the resulting log lines and user
 * messages. The fixture's make() connects a new handle to the test's clock and notifier, and each
 * test then advances now_ between calls to get exact durations. Several tests repeat a call on
 * purpose, because the rule under test is that the first one counts and the rest do nothing or
 * only log.
 */
#include "app/startup_diagnostics/startup_phase.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/headless_host.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::app {
namespace {

using tarsk::testing::LogCapture;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// The log capture is a member, so it already exists when a test body calls make() and records the
// "phase started" line too.
class StartupPhaseTest : public ::testing::Test {
 protected:
  // Only differences from this instant matter to the record, so the starting value has no effect
  // on the expected durations.
  SteadyTime now_ = SteadyTime{} + 1h;
  std::shared_ptr<platform::HeadlessNotifier> notifier_ =
      std::make_shared<platform::HeadlessNotifier>(false);
  LogCapture log_;

  StartupPhase make() {
    // The clock lambda reads now_ through this, so advancing the member moves time for the record.
    // It also means that no handle may use its clock after the fixture is gone.
    StartupPhase startup = new_startup_phase("process.start", [this] { return now_; });
    startup.messages->notifier = notifier_;
    startup.messages->log_path = "/x/t.log";
    // A fixed locale keeps the expected texts independent of the environment the tests run in.
    startup.messages->locale_for_testing = "en-US";
    return startup;
  }
};

// The total counts from creation and the phase time from the last real change: 1500 ms and then
// 250 ms give elapsed_ms=1750 but previous_phase_elapsed_ms=250. The repeated "setup.storage" adds
// no line and does not restart the timer.
TEST_F(StartupPhaseTest, ChangesAreLoggedOnceWithTheirDurations) {
  StartupPhase startup = make();
  now_ += 1500ms;
  set_startup_phase(startup, "setup.storage");
  set_startup_phase(startup, "setup.storage");  // the same phase: nothing
  now_ += 250ms;
  set_startup_phase(startup, "setup.database");

  EXPECT_THAT(log_.starting_with("Tarsk startup phase"),
              ElementsAre("Tarsk startup phase started startup_phase=\"process.start\"",
                          "Tarsk startup phase changed startup_phase=\"setup.storage\" "
                          "previous_phase=\"process.start\" "
                          "elapsed_ms=1500 previous_phase_elapsed_ms=1500",
                          "Tarsk startup phase changed startup_phase=\"setup.database\" "
                          "previous_phase=\"setup.storage\" "
                          "elapsed_ms=1750 previous_phase_elapsed_ms=250"));

  // Once the interface is presented phase changes are ignored.
  EXPECT_TRUE(finish_startup_presented(*startup.state, StartupSurface::App));
  EXPECT_FALSE(finish_startup_presented(*startup.state, StartupSurface::App));
  // Clearing first makes the empty check below cover only what the ignored phase change might log.
  log_.clear();
  set_startup_phase(startup, "frontend.verify_visibility");
  EXPECT_THAT(log_.lines(), IsEmpty());
  EXPECT_EQ(startup_phase_text(*startup.state), "setup.database");
}

// The clock stands still until after the phase change, so the total and the phase time are both 42
// ms.
TEST_F(StartupPhaseTest, OnlyTheFirstFailureDuringStartUpReachesTheUser) {
  StartupPhase startup = make();
  set_startup_phase(startup, "setup.database");
  now_ += 42ms;
  report_startup_failure(startup, StartupError{"boom", {"disk full", "root"}});
  // Tracking ended with the first report, so this one adds a log line with during_startup=false
  // and no durations, and no second message.
  report_startup_failure(startup, StartupError{"again", {}});

  auto messages = notifier_->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].title, "Tarsk startup diagnostics");
  EXPECT_EQ(
      messages[0].text,
      "Tarsk startup failed: boom | caused by: disk full | caused by: root\n\nLog file: /x/t.log");
  EXPECT_EQ(messages[0].level, platform::MessageLevel::Error);
  EXPECT_THAT(
      log_.starting_with("Tarsk startup failure reported"),
      ElementsAre(
          "Tarsk startup failure reported error_chain=\"boom | caused by: disk full | caused by: "
          "root\" elapsed_ms=42 phase_elapsed_ms=42 during_startup=true "
          "startup_phase=\"setup.database\"",
          "Tarsk startup failure reported error_chain=\"again\" during_startup=false "
          "startup_phase=\"setup.database\""));
}

// The second cancellation finds the record finished and stays silent, hence the single expected
// line.
TEST_F(StartupPhaseTest, HidingTheWindowEndsMonitoringAndLaterFailuresOnlyLog) {
  StartupPhase startup = make();
  set_startup_phase(startup, "frontend.bootstrap");
  cancel_startup_monitoring(*startup.state);
  cancel_startup_monitoring(*startup.state);
  EXPECT_THAT(
      log_.starting_with("Tarsk startup presentation monitoring cancelled"),
      ElementsAre(
          "Tarsk startup presentation monitoring cancelled after user hid or closed the window "
          "window=\"main\" reason=\"user_hide_or_close\" startup_phase=\"frontend.bootstrap\""));
  EXPECT_TRUE(startup.state->with([](StartupState& s) { return s.monitoring_cancelled; }));

  report_startup_failure(startup, StartupError{"late", {}});
  EXPECT_THAT(notifier_->messages(), IsEmpty());
  // The substring also occurs in "phase_elapsed_ms", so this rules out both duration fields.
  EXPECT_THAT(log_.starting_with("Tarsk startup failure reported")[0],
              Not(HasSubstr("elapsed_ms")));
}

TEST_F(StartupPhaseTest, PluginMarkersMoveTheProcessSlotsRecord) {
  // The slot belongs to the whole process, so anything an earlier test left in it has to be
  // cleared first.
  reset_process_startup_phase_for_testing();
  mark_plugin_setup("tarsk_diag_after_fs");  // empty slot: only the line
  EXPECT_THAT(log_.starting_with("Tarsk startup phase changed"), IsEmpty());

  StartupPhase startup = make();
  EXPECT_TRUE(install_process_startup_phase(startup));
  // The refused handle has a record of its own; the marker below still moves the first one, which
  // shows that the slot was not overwritten.
  EXPECT_FALSE(install_process_startup_phase(make()));
  EXPECT_THAT(log_.starting_with("Tarsk process startup phase was already installed"),
              ::testing::SizeIs(1));

  mark_plugin_setup("tarsk_diag_after_opener");
  EXPECT_EQ(startup_phase_text(*startup.state), "plugin setup: tarsk_diag_after_opener");
  EXPECT_THAT(
      log_.starting_with("Tarsk diagnostic plugin setup reached"),
      ElementsAre(
          "Tarsk diagnostic plugin setup reached plugin_marker=\"tarsk_diag_after_fs\"",
          "Tarsk diagnostic plugin setup reached plugin_marker=\"tarsk_diag_after_opener\""));
  // The slot holds a copy of the handle whose clock points into this fixture, so it is emptied
  // before the fixture is destroyed.
  reset_process_startup_phase_for_testing();
}

}  // namespace
}  // namespace tarsk::app
