/*
 * Drives the window commands through the real dispatcher against a WindowWorld and compares the
 * exact answer text, argument errors included. Each test picks a start mode, sends JSON payloads
 * through invoke, and then looks at the window, the log or the startup state for side effects.
 */
#include "app/window_lifecycle/window_commands.hpp"

#include <gtest/gtest.h>

#include "app/testing/window_world.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::app {
namespace {

using platform::InvokeAnswer;
using tarsk::testing::LogCapture;
using window_testing::WindowWorld;
using Mode = MainWindowStartMode;

// Looks the command up by name in the list the program registers, so a renamed or dropped command
// fails here as well.
InvokeAnswer invoke(WindowWorld& w, const std::string& command, const std::string& payload) {
  static const auto commands = window_lifecycle_commands();
  for (const auto& spec : commands) {
    if (spec.name != command) continue;
    platform::Invocation invocation;
    invocation.command = command;
    invocation.payload = payload;
    return run_command(spec, invocation, w.app);
  }
  // ADD_FAILURE does not stop the test, so an empty answer is returned for the caller's own
  // expectations to fail on.
  ADD_FAILURE() << "no command " << command;
  return {};
}

void expect_answer(const InvokeAnswer& answer, InvokeAnswer::Kind kind, const std::string& body) {
  // Streams the body so that an unexpected error answer shows its message next to the kind
  // mismatch.
  EXPECT_EQ(answer.kind, kind) << answer.body;
  EXPECT_EQ(answer.body, body);
}

TEST(WindowCommands, PresentStartupWindow) {
  WindowWorld w(Mode::Hidden);
  expect_answer(invoke(w, "present_startup_window", "{}"), InvokeAnswer::Kind::Json, "\"hidden\"");
  EXPECT_FALSE(w.flag(w.main()->is_visible()));
  // Null counts as absent.
  expect_answer(invoke(w, "present_startup_window", R"({"forceVisible": null})"),
                InvokeAnswer::Kind::Json, "\"hidden\"");
  // Same world, still in Hidden mode: the force flag overrides the mode, and the answer names the
  // mode that was applied.
  expect_answer(invoke(w, "present_startup_window", R"({"forceVisible": true})"),
                InvokeAnswer::Kind::Json, "\"visible\"");
  EXPECT_TRUE(w.flag(w.main()->is_visible()));
  expect_answer(invoke(w, "present_startup_window", R"({"forceVisible": "yes"})"),
                InvokeAnswer::Kind::Error,
                "invalid args `forceVisible` for command `present_startup_window`: invalid type: "
                "string \"yes\", expected a boolean");
}

TEST(WindowCommands, PresentationFailureIsReported) {
  WindowWorld w(Mode::Visible);
  // The injected host error has to arrive twice: unchanged as the command's error body, and once
  // in the error log as the error chain.
  w.windows.set_failure_for_testing("no display");
  LogCapture logs(base::log::Level::Error);
  expect_answer(invoke(w, "present_startup_window", "{}"), InvokeAnswer::Kind::Error, "no display");
  EXPECT_EQ(
      logs.lines_starting_with("Tarsk startup failure reported error_chain=\"no display\"").size(),
      1u);
}

TEST(WindowCommands, ReportStartupPresented) {
  WindowWorld w(Mode::Visible);
  expect_answer(invoke(w, "report_startup_presented", "{}"), InvokeAnswer::Kind::Error,
                "invalid args `kind` for command `report_startup_presented`: command "
                "report_startup_presented missing required key kind");
  expect_answer(invoke(w, "report_startup_presented", R"({"kind": "splash"})"),
                InvokeAnswer::Kind::Error,
                "invalid args `kind` for command `report_startup_presented`: unknown variant "
                "`splash`, expected `app` or `error`");
  // The window was never shown: a mismatch.
  expect_answer(invoke(w, "report_startup_presented", R"({"kind": "app"})"),
                InvokeAnswer::Kind::Error,
                "Tarsk main window does not match Visible startup presentation: visible=false, "
                "minimized=false");

  // A fresh world in which the window is presented before the report. The order matters, because
  // the report checks the real window against the start mode, as the mismatch above shows.
  WindowWorld shown(Mode::Visible);
  expect_answer(invoke(shown, "present_startup_window", "{}"), InvokeAnswer::Kind::Json,
                "\"visible\"");
  expect_answer(invoke(shown, "report_startup_presented", R"({"kind": "app"})"),
                InvokeAnswer::Kind::Json, "null");
  // The accepted report for the app surface is what marks the startup as finished.
  EXPECT_TRUE(shown.phase->state->with([](StartupState& s) { return s.finished; }));
}

}  // namespace
}  // namespace tarsk::app
