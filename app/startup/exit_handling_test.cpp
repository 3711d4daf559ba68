/*
 * Checks whether an exit request is held back, how the MCP stdio clients are closed, and what the
 * exit event does to the session marker and the agent processes. The MCP tests drive the close
 * functions with lambdas in a fake registry. The event tests put the records a case needs into a
 * ManagedState, send an Exit event through on_run_event, then look at files, captured log lines
 * and the ACP runtime.
 */
#include "app/startup/exit_handling.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "acp-client/runtime/acp_runtime.hpp"
#include "acp-client/testing/agent_harness.hpp"
#include "app/dispatch/app_handle.hpp"
#include "app/startup_diagnostics/crash_session.hpp"
#include "app/state/app_state.hpp"
#include "app/state/managed_state.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

using tarsk::testing::LogCapture;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// A request is held back in one situation: web view released, no quit asked for, and a code other
// than 2147483647, the restart code. A missing code is treated like an ordinary one, so nullopt,
// 0, 1 and -1 give the same answer.
TEST(ExitPreventionTest, OnlyAReleasedWebViewWithoutQuitAndWithoutRestartCodeIsKept) {
  const struct {
    bool released;
    bool quit;
    std::optional<std::int32_t> code;
    bool prevented;
  } cases[] = {
      {true, false, std::nullopt, true},
      {true, false, 0, true},
      {true, false, 1, true},
      {true, false, -1, true},
      {true, false, 2147483647, false},
      {true, true, std::nullopt, false},
      {true, true, 0, false},
      {false, false, std::nullopt, false},
      {false, false, 0, false},
      {false, true, 2147483647, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_prevent_exit(c.released, c.quit, c.code), c.prevented)
        << c.released << c.quit << (c.code ? *c.code : -99);
  }
}

// MCP stdio clients that close as the test says.
class FakeMcpClients final : public McpStdioClients {
 public:
  std::vector<TakenConnection> connections;
  bool shutting_down = false;
  // Exchanging with an empty list hands the connections over once: a second call returns nothing,
  // so a test must assign `connections` again before another close.
  std::vector<TakenConnection> take_all_for_exit() override {
    shutting_down = true;
    return std::exchange(connections, {});
  }
};

// One client closes and two fail, so the message must leave out alpha and keep beta before gamma,
// although the closes run concurrently.
TEST(McpCloseAtExitTest, FailuresAreJoinedInTheOrderTaken) {
  FakeMcpClients clients;
  clients.connections = {
      {"alpha", [](std::stop_token) { return core::Result<void>{}; }},
      {"beta",
       [](std::stop_token) {
         return core::Result<void>(std::unexpected(core::CoreError::io("pipe closed")));
       }},
      {"gamma",
       [](std::stop_token) {
         return core::Result<void>(std::unexpected(core::CoreError::gateway("no answer")));
       }},
  };
  auto closed = close_mcp_stdio_clients(clients);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().display(),
            "Gateway error: Failed to close stdio MCP connections: beta: IO error: pipe closed; "
            "gamma: Gateway "
            "error: no answer");
  EXPECT_TRUE(clients.shutting_down);
  EXPECT_TRUE(close_mcp_stdio_clients(clients).has_value());  // nothing left to close
}

TEST(McpCloseAtExitTest, LimitStopsAHangingCloseAndWarnsOnce) {
  LogCapture log;
  auto clients = std::make_shared<FakeMcpClients>();
  std::atomic<bool> stopped{false};
  // Returns only when told to stop.
  clients->connections = {{"slow", [&stopped](std::stop_token stop) {
                             std::mutex mutex;
                             std::condition_variable_any cv;
                             std::unique_lock lock(mutex);
                             // The predicate never holds, so only a stop request on the token can
                             // end this wait; without the token the close would hang for good.
                             cv.wait(lock, stop, [] { return false; });
                             stopped = true;
                             return core::Result<void>{};
                           }}};
  // The waiting close is sure to reach 100 ms; the outcome is TimedOut even though the close
  // returns success once it is stopped.
  EXPECT_EQ(close_mcp_stdio_clients_at_exit(clients, 100ms), McpCloseOutcome::TimedOut);
  EXPECT_TRUE(stopped.load());  // the close was stopped and returned before the call did
  EXPECT_THAT(log.starting_with("Timed out closing all MCP stdio clients during exit"),
              ::testing::SizeIs(1));

  clients->connections = {{"bad", [](std::stop_token) {
                             return core::Result<void>(std::unexpected(core::CoreError::io("x")));
                           }}};
  EXPECT_EQ(close_mcp_stdio_clients_at_exit(clients, 5s), McpCloseOutcome::Failed);
  EXPECT_THAT(log.starting_with("Could not close all MCP stdio clients during exit"),
              ElementsAre("Could not close all MCP stdio clients during exit error=\"Gateway "
                          "error: Failed to close "
                          "stdio MCP connections: bad: IO error: x\""));
  // No registry at all means there was nothing to close, which counts as Closed.
  EXPECT_EQ(close_mcp_stdio_clients_at_exit(nullptr), McpCloseOutcome::Closed);
}

// The exit event and the clean-exit marker.
class ExitEventTest : public ::testing::Test {
 protected:
  testing::TempDir home_;
  ManagedState states_;
  AppHandle app_;
  LogCapture log_;

  // The handler finds its records through this pointer; a test that manages none behaves like an
  // exit before start-up registered them.
  void SetUp() override { app_.states = &states_; }

  void exit() {
    // 1 s bounds the MCP close and 100 ms is the grace for child process groups, in place of the
    // default 15 s and 2 s.
    platform::RunEvent event(platform::RunEventKind::Exit, 0);
    on_run_event(app_, event, ExitOptions{1s, 100ms});
  }
  std::vector<std::string> marker_errors() const {
    return log_.starting_with("Could not clear Tarsk clean-exit session marker");
  }
};

TEST_F(ExitEventTest, RemovesThisSessionsMarker) {
  auto state = std::make_shared<CrashDiagnosticsState>(
      init_crash_diagnostics(home_.path(), "1.0", "id", "/l"));
  ASSERT_TRUE(state->session.has_value());
  const auto marker = state->session->marker_path;
  EXPECT_EQ(marker, home_.path() / "diagnostics" / "current-session-id.json");
  ASSERT_TRUE(std::filesystem::exists(marker));
  states_.manage(state);
  exit();
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_THAT(marker_errors(), IsEmpty());
  exit();  // already gone: still success
  EXPECT_THAT(marker_errors(), IsEmpty());
}

// The marker is removed only when its session_id is this session's. Another session's marker stays
// without a warning; one that cannot be parsed stays too, but with a warning.
TEST_F(ExitEventTest, LeavesAnotherSessionsMarkerAndReportsUnreadableOnes) {
  auto state = std::make_shared<CrashDiagnosticsState>(
      init_crash_diagnostics(home_.path(), "1.0", "id", "/l"));
  const auto marker = state->session->marker_path;
  states_.manage(state);

  // Opening truncates the existing marker, and the temporary stream closes at the end of the
  // statement, so the handler reads the complete text.
  std::ofstream(marker) << R"({"session_id": "someone-else", "pid": 1, "started_at": "t",
                               "app_version": "1.0", "bundle_id": "id", "log_path": "/l"})";
  exit();
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_THAT(marker_errors(), IsEmpty());

  std::ofstream(marker) << "{not json";
  exit();
  EXPECT_TRUE(std::filesystem::exists(marker));
  auto errors = marker_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with(
      "Could not clear Tarsk clean-exit session marker error=\"Invalid JSON in '" +
      marker.string() + "': "))
      << errors[0];
}

// The record holds an error text and no session, so there is no marker to remove and the exit
// reports the stored error instead.
TEST_F(ExitEventTest, AnInitialisationFailureIsLoggedAtEveryExit) {
  states_.manage(std::make_shared<CrashDiagnosticsState>(
      CrashDiagnosticsState{"disk gone", std::nullopt, std::nullopt}));
  exit();
  EXPECT_THAT(marker_errors(),
              ElementsAre("Could not clear Tarsk clean-exit session marker error=\"disk gone\""));
}

TEST_F(ExitEventTest, EndsTheExternalAgentsProcesses) {
  if (!acp::testing::acp_sdk_folder())
    GTEST_SKIP() << "the ACP SDK test peer is not installed (scripts/setup)";
  auto db = core::open_database((home_.path() / "tarsk.db").string()).value();
  std::array<std::uint8_t, 32> key{};
  states_.manage(std::make_shared<AppState>(home_.path(), "sqlite:x", db, core::MasterKey(key)));
  // The runtime is shared by the whole process, so it is reset before and after the case to keep
  // sessions from leaking between tests.
  acp::reset_acp_runtime_for_testing();
  auto runtime = acp::acp_runtime();
  auto [events, received] = base::sync::fifo<acp::RuntimeEvent>();
  ASSERT_TRUE(acp::ensure_live_session(*runtime, "thread-at-exit",
                                       acp::testing::sdk_agent("runtime"), "/tmp", {}, false,
                                       std::nullopt, events));
  auto handle = acp::require_live_process(*runtime, "thread-at-exit");
  ASSERT_TRUE(handle);
  exit();
  EXPECT_FALSE(acp::has_logical_session(*runtime, "thread-at-exit"));
  {
    std::lock_guard lock(runtime->warm_processes_mutex);
    EXPECT_TRUE(runtime->warm_processes.empty());
  }
  // The child ends: its connection closes.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The exit may return before the connection is seen to close, so this polls every 20 ms for up
  // to 10 s; the check after the loop decides.
  while (!handle->process()->connection_over() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(handle->process()->connection_over());
  EXPECT_FALSE(acp::process_is_reusable(*handle));
  acp::reset_acp_runtime_for_testing();
}

// With no records managed, an exit request is let through and the Exit event skips its steps
// without logging a line.
TEST_F(ExitEventTest, WithoutStateRecordsNothingHappens) {
  platform::RunEvent request(platform::RunEventKind::ExitRequested, std::nullopt);
  on_run_event(app_, request);
  EXPECT_FALSE(request.exit_prevented());
  exit();
  EXPECT_THAT(log_.lines(), IsEmpty());
}

}  // namespace
}  // namespace tarsk::app
