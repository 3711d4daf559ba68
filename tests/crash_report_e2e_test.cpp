// The real program over several starts of one HOME: crash reports after a
// kill or a fatal signal, none after an orderly end, and the log's filter
// and colour on both outputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json/parse.hpp"
#include "tests/e2e_support/invoke.hpp"
#include "tests/e2e_support/program_run.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class CrashReportE2eTest : public ::testing::Test {
 protected:
  testing::TempDir home_;
  std::filesystem::path data_ = home_.path() / ".tarsk";
  std::filesystem::path pending_ = data_ / "diagnostics" / "pending-crash-com.tarsk.app.json";

  testing::Invoked invoke(const std::string& words) {
    return testing::invoke_program(home_.path(), words, home_.path() / "invoke-stderr.txt");
  }
  // The report the running program offers ("null" when none).
  std::string fetch() {
    auto answer = invoke("get_previous_crash_report");
    EXPECT_EQ(answer.code, 0) << answer.err;
    return answer.out;
  }
};

TEST_F(CrashReportE2eTest, AKilledRunIsReportedOnceAndAnOrderlyEndIsNot) {
  std::string killed_session;
  {
    testing::TarskRun run(home_.path());
    ASSERT_TRUE(run.wait_ready()) << run.output();
    EXPECT_THAT(fetch(), HasSubstr("null"));
    auto marker = base::json::parse(
        testing::read_file(data_ / "diagnostics" / "current-session-com.tarsk.app.json"));
    ASSERT_TRUE(marker);
    killed_session = (*marker)["session_id"].get<std::string>();
    EXPECT_EQ(run.kill(), 128 + SIGKILL);
  }
  {
    testing::TarskRun run(home_.path());
    ASSERT_TRUE(run.wait_ready()) << run.output();
    const std::string first = fetch();
    EXPECT_THAT(first, HasSubstr("\"id\":\"" + killed_session + "\""));
    EXPECT_THAT(first,
                HasSubstr("\"reason\":\"Previous Tarsk session did not reach a clean shutdown\""));
    EXPECT_EQ(fetch(), first);
    EXPECT_TRUE(std::filesystem::exists(pending_));
    auto acknowledged =
        invoke("acknowledge_previous_crash_report '{\"id\": \"" + killed_session + "\"}'");
    EXPECT_EQ(acknowledged.code, 0) << acknowledged.err;
    EXPECT_FALSE(std::filesystem::exists(pending_));
    EXPECT_THAT(fetch(), HasSubstr("null"));
    // SIGTERM ends the program in order.
    EXPECT_EQ(run.stop(), 128 + SIGTERM);
  }
  testing::TarskRun run(home_.path());
  ASSERT_TRUE(run.wait_ready()) << run.output();
  EXPECT_THAT(fetch(), HasSubstr("null"));
}

// The session marker is put in place without waiting for the disk and
// flushed later: a run killed the moment its marker appears, before that
// flush, is still reported at the next start.
TEST_F(CrashReportE2eTest, ARunKilledAsSoonAsItsMarkerAppearsIsReported) {
  const auto marker_path = data_ / "diagnostics" / "current-session-com.tarsk.app.json";
  std::string killed_session;
  {
    testing::TarskRun run(home_.path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (killed_session.empty() && std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(marker_path)) {
        if (auto marker = base::json::parse(testing::read_file(marker_path)))
          killed_session = (*marker)["session_id"].get<std::string>();
      }
      if (killed_session.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_FALSE(killed_session.empty()) << run.output();
    EXPECT_EQ(run.kill(), 128 + SIGKILL);
  }
  testing::TarskRun run(home_.path());
  ASSERT_TRUE(run.wait_ready()) << run.output();
  EXPECT_THAT(fetch(), HasSubstr("\"id\":\"" + killed_session + "\""));
}

// What the README says of a run: the log in ~/.tarsk/logs/tarsk.log, the
// data folder ~/Documents/tarsk, and Ctrl-C ends it in order (the colours
// are the next test's).
TEST_F(CrashReportE2eTest, CtrlCEndsTheProgramInOrder) {
  {
    testing::TarskRun run(home_.path());
    ASSERT_TRUE(run.wait_ready()) << run.output();
    EXPECT_EQ(run.signal(SIGINT), 128 + SIGINT);
  }
  const std::string log = testing::read_file(data_ / "logs" / "tarsk.log");
  EXPECT_NE(log.find("received signal 2; exiting"), std::string::npos);
  EXPECT_NE(log.find("Tarsk exited exit_code=130"), std::string::npos);
  for (const char* folder : {"images", "files", "backups"}) {
    EXPECT_TRUE(std::filesystem::is_directory(home_.path() / "Documents" / "tarsk" / folder))
        << folder;
  }
  testing::TarskRun run(home_.path());
  ASSERT_TRUE(run.wait_ready()) << run.output();
  EXPECT_THAT(fetch(), HasSubstr("null"));
}

TEST_F(CrashReportE2eTest, AFatalSignalIsLoggedAndReportedAtTheNextStart) {
  {
    testing::TarskRun run(home_.path());
    ASSERT_TRUE(run.wait_ready()) << run.output();
    EXPECT_EQ(run.signal(SIGSEGV), 128 + SIGSEGV);
    const std::string output = run.output();
    EXPECT_THAT(output, HasSubstr(" ERROR tarsk_lib::diagnostics: Tarsk process panicked "
                                  "location=\"<unknown>\" payload=\"fatal signal SIGSEGV\""));
    EXPECT_THAT(output, HasSubstr("\nTarsk process panicked at <unknown>: fatal signal SIGSEGV\n"));
    // The log file got the event line too.
    EXPECT_THAT(testing::read_file(data_ / "logs" / "tarsk.log"),
                HasSubstr("payload=\"fatal signal SIGSEGV\""));
  }
  testing::TarskRun run(home_.path());
  ASSERT_TRUE(run.wait_ready()) << run.output();
  EXPECT_THAT(fetch(), HasSubstr("\"reason\":"));
}

TEST_F(CrashReportE2eTest, TheFilterAndTheColourChoiceHoldForBothOutputs) {
  const struct {
    const char* log;
    const char* no_colour;
    bool startup_line;  // the INFO "Tarsk process startup diagnostics"
    bool info_lines;    // other INFO lines of tarsk_lib
    bool colour;
  } cases[] = {
      {"info", "1", true, true, false},
      {"debug,tarsk_lib::diagnostics=warn", "1", false, true, false},
      {"", "1", false, false, false},
      {"info,bogus", "", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("TARSK_LOG=") + c.log + " NO_COLOR=" + c.no_colour);
    std::filesystem::remove_all(data_ / "logs");
    std::filesystem::remove(data_ / "bridge.json");
    testing::TarskRun run(home_.path(), {{"TARSK_LOG", c.log}, {"NO_COLOR", c.no_colour}});
    if (c.info_lines) {
      ASSERT_TRUE(run.wait_ready()) << run.output();
    } else {
      // Nothing is logged: the bridge's file says the program is up.
      for (int i = 0; i < 600 && !std::filesystem::exists(data_ / "bridge.json"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_TRUE(std::filesystem::exists(data_ / "bridge.json"));
    }
    EXPECT_EQ(run.stop(), 128 + SIGTERM);
    const std::string output = run.output();
    const std::string file = testing::read_file(data_ / "logs" / "tarsk.log");
    for (const std::string& text : {output, file}) {
      EXPECT_EQ(text.find("Tarsk process startup diagnostics") != std::string::npos,
                c.startup_line);
      EXPECT_EQ(text.find("Tarsk stderr and file diagnostic logging enabled") != std::string::npos,
                c.info_lines);
      EXPECT_EQ(text.find("\x1b[") != std::string::npos, c.colour);
    }
  }
}

}  // namespace
}  // namespace tarsk
