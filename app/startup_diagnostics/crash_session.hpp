#pragma once

// Crash detection through a session marker. Each run writes
// `diagnostics/current-session-{identifier}.json` in the home folder at
// start-up and removes it when it exits cleanly, so a marker found at the
// next start belongs to a run that did not: it becomes the pending crash
// report `diagnostics/pending-crash-{identifier}.json`, kept until the user
// acknowledges it (a newer crash replaces it). A marker or report that cannot
// be read is renamed aside ("{stem}.invalid-{uuid}.json"), never deleted.
//
// Both files are two-space indented JSON without a final line feed, written
// through `write_file_atomically`. Reading accepts the keys in any order and
// ignores unknown ones; `signal` and `system_report_path` may be missing or
// null; every other key must be there with its type.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarsk::app {

struct SessionMarker {
  std::string session_id;
  std::uint32_t pid = 0;
  std::string started_at;
  std::string app_version;
  std::string bundle_id;
  std::string log_path;
};

inline constexpr std::string_view kCrashReason =
    "Previous Tarsk session did not reach a clean shutdown";
inline constexpr std::string_view kCrashSummary =
    "No matching macOS DiagnosticReports entry was available.";

struct PreviousCrashReport {
  std::string id;
  std::string crashed_at;
  std::string app_version;
  std::string bundle_id;
  std::optional<std::string> signal;
  std::string reason;
  std::string summary;
  std::string log_path;
  std::optional<std::string> system_report_path;

  bool operator==(const PreviousCrashReport&) const = default;
};

// The report's JSON object, keys in their fixed order.
nlohmann::ordered_json crash_report_json(const PreviousCrashReport& report);

struct CrashSession {
  std::filesystem::path marker_path;
  std::string session_id;
};

// The pending report behind the lock that the crash report commands hold
// for one read-and-copy or one check-delete-clear.
struct PendingCrashReport {
  std::mutex mutex;
  std::optional<PreviousCrashReport> report;  // guarded by mutex
};

// Registered with the shell once; read by the crash report commands and at
// exit. After a failed initialization only `init_error` is set.
struct CrashDiagnosticsState {
  std::optional<std::string> init_error;
  std::optional<CrashSession> session;
  std::optional<std::filesystem::path> pending_report_path;
  std::shared_ptr<PendingCrashReport> pending = std::make_shared<PendingCrashReport>();
};

// Creates the diagnostics folder, turns a leftover marker into the pending
// report, loads an unacknowledged one, and writes this run's marker. Never
// fails: a failure is logged ("Could not initialize Tarsk crash
// diagnostics") and kept in `init_error`.
CrashDiagnosticsState init_crash_diagnostics(const std::filesystem::path& home,
                                             std::string_view app_version,
                                             std::string_view app_identifier,
                                             const std::filesystem::path& log_path);

// RFC 3339 in UTC with "+00:00" and a fraction of 3, 6 or 9 digits as
// needed (none when it is zero).
std::string crash_timestamp(std::int64_t unix_nanos);

// The marker at `path`: none when the file does not exist; errors
// "Could not read '{path}': {error}" and "Invalid JSON in '{path}': {error}".
std::expected<std::optional<SessionMarker>, std::string> read_session_marker(
    const std::filesystem::path& path);
// The same for a pending report.
std::expected<std::optional<PreviousCrashReport>, std::string> read_crash_report(
    const std::filesystem::path& path);

// Renames an unreadable file to "{stem}.invalid-{uuid}.json" and logs it.
// Error: "{message}; could not quarantine invalid file as '{path}': {error}".
std::expected<void, std::string> quarantine_invalid_file(const std::filesystem::path& path,
                                                         const std::string& message);

// Deletes a file; a missing file is success; otherwise
// "Could not remove '{path}': {error}".
std::expected<void, std::string> remove_diagnostics_file(const std::filesystem::path& path);

// Flushes this run's marker (written at start-up without waiting for the
// disk) and its folder to the disk, so that a power loss from then on is
// reported as a crash of the session: run once the first command can be
// answered, off the path to that answer. Nothing to do without a session or
// once the marker is gone (an exit removed it); otherwise
// "Could not flush '{path}': {error}".
std::expected<void, std::string> flush_session_marker(const CrashDiagnosticsState& state);

// The exit step: the init error when there was one; nothing to do without a
// session; the marker removed when it holds this session's id (byte-wise);
// left alone when it holds another's; a missing marker is success.
std::expected<void, std::string> clear_session_marker(const CrashDiagnosticsState& state);

}  // namespace tarsk::app
