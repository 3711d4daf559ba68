/*
 * Runs init_crash_diagnostics against a temporary home folder and checks the files and log lines
 * it leaves behind. Each call stands for one program run: it turns a marker left by the run before
 * into a pending report, then writes a marker of its own. A run that never calls
 * clear_session_marker therefore counts as crashed, and the tests use that instead of killing a
 * process. The remaining cases cover unreadable files being moved aside, set-up failures reported
 * through init_error, and the text form of timestamps.
 */
#include "app/startup_diagnostics/crash_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/json/parse.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

using tarsk::testing::LogCapture;
using tarsk::testing::read_file;
using tarsk::testing::write_file;
using ::testing::ElementsAre;
using ::testing::SizeIs;

// The paths are built from one another, so the members must stay in this order: home_ first, then
// folder_, then the two files inside it. The file names carry the bundle identifier that start()
// passes, and the two have to agree.
class CrashSessionTest : public ::testing::Test {
 protected:
  tarsk::testing::TempDir home_;
  std::filesystem::path folder_ = home_.path() / "diagnostics";
  std::filesystem::path marker_ = folder_ / "current-session-com.x.app.json";
  std::filesystem::path pending_ = folder_ / "pending-crash-com.x.app.json";
  LogCapture log_;

  CrashDiagnosticsState start(std::string_view version = "1.2.3") {
    return init_crash_diagnostics(home_.path(), version, "com.x.app", "/logs/tarsk.log");
  }
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
      names.push_back(entry.path().filename().string());
    // A directory iterator gives entries in no fixed order, so the names are sorted before they
    // are compared with a list.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(CrashSessionTest, ALeftoverMarkerBecomesThePendingReportUntilANewerCrash) {
  auto first = start();
  ASSERT_FALSE(first.init_error);
  EXPECT_FALSE(first.pending->report);
  const std::string text = read_file(marker_);
  EXPECT_NE(text.back(), '\n');
  auto marker = read_session_marker(marker_);
  // The outer test says that the read worked, the inner one that there was a marker to read.
  ASSERT_TRUE(marker && *marker) << marker.error();
  // The whole text is compared, which fixes the key order, the two-space indent and the missing
  // final newline. The process id and start time differ from run to run, so they are taken from
  // the parsed marker.
  EXPECT_EQ(text, "{\n  \"session_id\": \"" + first.session->session_id +
                      "\",\n  \"pid\": " + std::to_string((*marker)->pid) +
                      ",\n  \"started_at\": \"" + (*marker)->started_at +
                      "\",\n  \"app_version\": \"1.2.3\",\n  \"bundle_id\": \"com.x.app\",\n"
                      "  \"log_path\": \"/logs/tarsk.log\"\n}");

  // The first run never cleared its marker: the second finds a crash.
  auto second = start("1.2.4");
  ASSERT_TRUE(second.pending->report);
  const PreviousCrashReport& report = *second.pending->report;
  EXPECT_EQ(report.id, first.session->session_id);
  // The second run passes 1.2.4, yet the report says 1.2.3: the version comes from the leftover
  // marker, not from the run that finds it.
  EXPECT_EQ(report.app_version, "1.2.3");
  EXPECT_EQ(report.reason, "Previous Tarsk session did not reach a clean shutdown");
  EXPECT_EQ(report.summary, "No matching macOS DiagnosticReports entry was available.");
  EXPECT_EQ(report.signal, std::nullopt);
  // By now the marker on disk is the second run's, so the crash is dated by the start of the run
  // that found it.
  EXPECT_EQ(report.crashed_at, (*read_session_marker(marker_))->started_at);
  EXPECT_EQ(read_crash_report(pending_).value(), report);
  EXPECT_THAT(read_file(pending_), ::testing::HasSubstr("\n  \"signal\": null,\n"));

  // A clean exit of the second run: the report is offered again next time.
  ASSERT_TRUE(clear_session_marker(second));
  // No marker is left at this point, so the report can only come from the pending file, which
  // still names the first run.
  auto third = start();
  ASSERT_TRUE(third.pending->report);
  EXPECT_EQ(third.pending->report->id, first.session->session_id);
  // The third crashes too: only the newer report is kept.
  auto fourth = start();
  EXPECT_EQ(fourth.pending->report->id, third.session->session_id);
  EXPECT_EQ(read_crash_report(pending_).value()->id, third.session->session_id);
  // Four runs leave just these two names: no temporary file, and no older report beside the newer
  // one.
  EXPECT_THAT(folder_names(),
              ElementsAre("current-session-com.x.app.json", "pending-crash-com.x.app.json"));
}

TEST_F(CrashSessionTest, FilesThatDoNotReadAreQuarantinedAndOthersAccepted) {
  std::filesystem::create_directories(folder_);
  struct Case {
    const char* marker;   // null: no marker file
    const char* pending;  // null: no pending file
    bool marker_quarantined, pending_quarantined, report_pending;
  };
  // Keys in another order and an unknown key are both accepted.
  const std::string good_marker =
      R"({"pid": 7, "session_id": "s1", "started_at": "t", "app_version": "1", "bundle_id": "b",
          "log_path": "/l", "extra": [1]})";
  // There is no `signal` here; a report without it still reads, and the end of the test checks
  // that it comes back as none.
  const std::string good_report =
      R"({"id": "r1", "crashed_at": "t", "app_version": "1", "bundle_id": "b", "reason": "x",
          "summary": "y", "log_path": "/l", "unknown": true})";
  // Kept in a named string because the table below stores only the pointer from c_str().
  const std::string trailing_text = good_marker + " x";
  // Bad markers are an empty file, one with missing fields, valid JSON with text after it, and a
  // negative pid. Bad reports are one without `reason` and an array in place of an object. A
  // readable marker and a readable report each lead to a pending report.
  const Case cases[] = {
      {"", nullptr, true, false, false},
      {"{\"session_id\": \"s\"}", nullptr, true, false, false},
      {trailing_text.c_str(), nullptr, true, false, false},
      {R"({"session_id": "s", "pid": -1, "started_at": "t", "app_version": "1",
           "bundle_id": "b", "log_path": "/l"})",
       nullptr, true, false, false},
      {good_marker.c_str(), nullptr, false, false, true},
      {nullptr, good_report.c_str(), false, false, true},
      {nullptr, R"({"id": "r1", "crashed_at": "t", "app_version": "1", "bundle_id": "b",
                   "summary": "y", "log_path": "/l"})",
       false, true, false},
      {nullptr, "[]", false, true, false},
  };
  for (const Case& c : cases) {
    // Every start() leaves a marker, which the next case would take for a crash, so each case
    // begins with an empty folder and an empty log.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    log_.clear();
    if (c.marker) write_file(marker_, c.marker);
    if (c.pending) write_file(pending_, c.pending);
    auto state = start();
    SCOPED_TRACE(std::string(c.marker ? c.marker : "-") + " / " + (c.pending ? c.pending : "-"));
    ASSERT_FALSE(state.init_error) << *state.init_error;
    EXPECT_EQ(state.pending->report.has_value(), c.report_pending);
    auto quarantined = log_.starting_with("Invalid crash diagnostics file quarantined");
    EXPECT_THAT(quarantined,
                SizeIs((c.marker_quarantined ? 1 : 0) + (c.pending_quarantined ? 1 : 0)));
    for (const auto& line : quarantined)
      EXPECT_THAT(line, ::testing::HasSubstr("error=\"Invalid JSON in '")) << line;
    int invalid = 0;
    for (const auto& name : folder_names()) {
      // The marker that start() has just written is in the folder too; only names with this infix
      // are counted.
      if (name.find(".invalid-") == std::string::npos) continue;
      ++invalid;
      EXPECT_TRUE(name.ends_with(".json")) << name;
      // "{stem}.invalid-{36-character uuid}.json"
      EXPECT_EQ(name.size(), name.find(".invalid-") + 9 + 36 + 5) << name;
    }
    EXPECT_EQ(invalid, (c.marker_quarantined ? 1 : 0) + (c.pending_quarantined ? 1 : 0));
  }
  // The report read from a pending file without `signal`.
  write_file(pending_, good_report);
  EXPECT_EQ(read_crash_report(pending_).value()->signal, std::nullopt);
}

TEST_F(CrashSessionTest, AFolderThatCannotBeMadeFailsInitialization) {
  // A plain file where the folder should be makes creating the directory fail.
  write_file(folder_, "not a folder");
  auto state = start();
  ASSERT_TRUE(state.init_error);
  EXPECT_TRUE(state.init_error->starts_with("Could not create crash diagnostics directory '" +
                                            folder_.string() + "': "))
      << *state.init_error;
  EXPECT_FALSE(state.session);
  EXPECT_FALSE(state.pending_report_path);
  EXPECT_THAT(log_.starting_with("Could not initialize Tarsk crash diagnostics"), SizeIs(1));
}

TEST_F(CrashSessionTest, AQuarantineThatFailsFailsInitialization) {
  // An identifier so long that the quarantine name passes the file system's
  // limit of 255 bytes, while the marker's own name stays within it.
  const std::string id(200, 'i');
  // The marker's name has 16 + 200 + 5 = 221 bytes; the quarantine name adds 9 + 36 and reaches
  // 266.
  const auto marker = folder_ / ("current-session-" + id + ".json");
  std::filesystem::create_directories(folder_);
  write_file(marker, "");
  auto state = init_crash_diagnostics(home_.path(), "1.0", id, "/l");
  ASSERT_TRUE(state.init_error);
  EXPECT_TRUE(state.init_error->starts_with("Invalid JSON in '" + marker.string() + "'"));
  // The error keeps both causes, the bad JSON first and then the failed move, and the marker stays
  // where it was.
  EXPECT_NE(state.init_error->find("; could not quarantine invalid file as '"), std::string::npos)
      << *state.init_error;
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(CrashTimestamp, TheFractionHasThreeSixOrNineDigitsAsNeeded) {
  const std::int64_t base = 1767323045LL * 1'000'000'000;  // 2026-01-02T03:04:05
  EXPECT_EQ(crash_timestamp(base), "2026-01-02T03:04:05+00:00");
  // The shortest group that loses nothing is used: 120 ms needs three digits, 120.4 ms six and 7
  // ns nine, while a whole second has no fraction at all.
  EXPECT_EQ(crash_timestamp(base + 120'000'000), "2026-01-02T03:04:05.120+00:00");
  EXPECT_EQ(crash_timestamp(base + 120'400'000), "2026-01-02T03:04:05.120400+00:00");
  EXPECT_EQ(crash_timestamp(base + 7), "2026-01-02T03:04:05.000000007+00:00");
}

}  // namespace
}  // namespace tarsk::app
