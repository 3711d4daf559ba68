/*
 * Runs both commands through run_command, with crash diagnostics working on real files in a
 * temporary home, and compares the kind and body of the answers. The tests start diagnostics,
 * register the resulting state in states_ and then call invoke(); the last one registers nothing,
 * to see the commands fail. The state is shared with the commands, so a test can read the
 * generated id and put it into its payload.
 */
#include "app/commands/diagnostics/crash_report_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/dispatch/app_handle.hpp"
#include "app/startup_diagnostics/crash_session.hpp"
#include "app/state/managed_state.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

using platform::InvokeAnswer;
using Kind = platform::InvokeAnswer::Kind;

class CrashReportCommandsTest : public ::testing::Test {
 protected:
  tarsk::testing::TempDir home_;
  ManagedState states_;
  AppHandle app_;
  tarsk::testing::LogCapture log_;
  // Built from home_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::filesystem::path pending_ = home_.path() / "diagnostics" / "pending-crash-id.json";

  // app_ keeps only a pointer, so a state that a test registers later is visible to the commands
  // as well.
  void SetUp() override { app_.states = &states_; }

  // Two starts without a clean exit between them: one report pending.
  std::shared_ptr<CrashDiagnosticsState> after_a_crash() {
    (void)init_crash_diagnostics(home_.path(), "1.0", "id", "/l");
    auto state = std::make_shared<CrashDiagnosticsState>(
        init_crash_diagnostics(home_.path(), "1.0", "id", "/l"));
    states_.manage(state);
    return state;
  }

  InvokeAnswer invoke(const std::string& command, const std::string& payload = "{}") {
    // One list can serve all tests, since the handlers capture nothing and take what they need
    // from the context of the call.
    static const auto commands = crash_report_commands();
    for (const auto& spec : commands) {
      if (spec.name != command) continue;
      platform::Invocation invocation;
      invocation.command = command;
      invocation.payload = payload;
      return run_command(spec, invocation, app_);
    }
    // A misspelt command name is recorded as a failure, and the default answer lets the test go on
    // to its own checks.
    ADD_FAILURE() << "no command " << command;
    return {};
  }
  void expect_error(const InvokeAnswer& answer, const std::string& text) {
    EXPECT_EQ(answer.kind, Kind::Error) << answer.body;
    EXPECT_EQ(answer.body, text);
  }
};

TEST_F(CrashReportCommandsTest, AReportIsFetchedUnchangedUntilItsExactIdAcknowledgesIt) {
  auto state = after_a_crash();
  const std::string id = state->pending->report->id;
  auto fetched = invoke("get_previous_crash_report");
  ASSERT_EQ(fetched.kind, Kind::Json) << fetched.body;
  // The whole text is compared, which also fixes the order of the keys and that the two unknown
  // values are written as null rather than left out.
  EXPECT_EQ(fetched.body, "{\"id\":\"" + id + "\",\"crashed_at\":\"" +
                              state->pending->report->crashed_at +
                              "\",\"app_version\":\"1.0\",\"bundle_id\":\"id\",\"signal\":null,"
                              "\"reason\":\"Previous Tarsk session did not reach a clean "
                              "shutdown\",\"summary\":\"No matching macOS DiagnosticReports "
                              "entry was available.\",\"log_path\":\"/l\","
                              "\"system_report_path\":null}");
  EXPECT_EQ(invoke("get_previous_crash_report").body, fetched.body);

  // Differs from the id by letter case alone. The check needs at least one lower-case letter in
  // the id; without one, upper would equal it and the report would be acknowledged.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  expect_error(invoke("acknowledge_previous_crash_report", "{\"id\": \"" + upper + "\"}"),
               "Crash report identifier does not match the pending report");
  EXPECT_TRUE(std::filesystem::exists(pending_));

  auto done = invoke("acknowledge_previous_crash_report", "{\"id\": \"" + id + "\"}");
  EXPECT_EQ(done.kind, Kind::Json);
  EXPECT_EQ(done.body, "null");
  EXPECT_FALSE(std::filesystem::exists(pending_));
  EXPECT_EQ(invoke("get_previous_crash_report").body, "null");
  expect_error(invoke("acknowledge_previous_crash_report", "{\"id\": \"" + id + "\"}"),
               "No previous crash report is pending");
}

TEST_F(CrashReportCommandsTest, APendingFileGoneCountsAsDeletedAndOneThatStaysKeepsTheReport) {
  auto state = after_a_crash();
  const std::string ack = "{\"id\": \"" + state->pending->report->id + "\"}";
  // A folder in the file's place cannot be removed as a file.
  std::filesystem::remove(pending_);
  // The inner folder keeps the outer one from being empty, as an empty directory can be deleted by
  // the same library call as a file.
  std::filesystem::create_directories(pending_ / "inside");
  auto refused = invoke("acknowledge_previous_crash_report", ack);
  EXPECT_EQ(refused.kind, Kind::Error);
  // Only the start is compared, because the rest is the error's own text.
  EXPECT_TRUE(refused.body.starts_with("Could not remove '" + pending_.string() + "': "))
      << refused.body;
  EXPECT_NE(invoke("get_previous_crash_report").body, "null");

  // Now nothing is left at the path. The same id still works, which shows that the refused attempt
  // changed nothing.
  std::filesystem::remove_all(pending_);
  EXPECT_EQ(invoke("acknowledge_previous_crash_report", ack).body, "null");
}

TEST_F(CrashReportCommandsTest, TheInitializationErrorAndBadArgumentsAreAnswered) {
  // A plain file takes the place of the diagnostics folder, so the start cannot create its files
  // there and init_error is set.
  tarsk::testing::write_file(home_.path() / "diagnostics", "a file");
  auto state = std::make_shared<CrashDiagnosticsState>(
      init_crash_diagnostics(home_.path(), "1.0", "id", "/l"));
  states_.manage(state);
  ASSERT_TRUE(state->init_error);
  expect_error(invoke("get_previous_crash_report"), *state->init_error);
  expect_error(invoke("acknowledge_previous_crash_report", R"({"id": "x"})"), *state->init_error);
  // The state still carries its initialization error here, so these two answers also show that the
  // argument is checked first.
  auto missing = invoke("acknowledge_previous_crash_report", "{}");
  EXPECT_EQ(missing.kind, Kind::Error);
  EXPECT_NE(missing.body.find("missing"), std::string::npos) << missing.body;
  auto number = invoke("acknowledge_previous_crash_report", R"({"id": 1})");
  EXPECT_EQ(number.kind, Kind::Error);
  EXPECT_NE(number.body.find("invalid"), std::string::npos) << number.body;
}

TEST_F(CrashReportCommandsTest, WithoutTheStateBothCommandsFail) {
  EXPECT_EQ(invoke("get_previous_crash_report").kind, Kind::Error);
  EXPECT_EQ(invoke("acknowledge_previous_crash_report", R"({"id": "x"})").kind, Kind::Error);
}

}  // namespace
}  // namespace tarsk::app
