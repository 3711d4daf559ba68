#pragma once

// The clean-exit session marker: each run writes
// `diagnostics/current-session-{identifier}.json` in the home folder at
// start-up and removes it when it exits cleanly, so a marker found at the
// next start belongs to a run that did not. (Turning such a leftover marker
// into a crash report for the interface is the crash-report feature's work;
// here it is logged and replaced.)

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarsk::app {

struct CrashSession {
  std::filesystem::path marker_path;
  std::string session_id;
};

// Registered with the shell once; read at exit.
struct CrashDiagnosticsState {
  // Why the marker could not be written; then there is no session.
  std::optional<std::string> init_error;
  std::optional<CrashSession> session;
};

// Creates the diagnostics folder and writes this run's marker (session id,
// pid, start time, version, identifier, log path; two-space indented JSON).
// Never fails: a failure is logged and kept in `init_error`.
CrashDiagnosticsState init_crash_diagnostics(const std::filesystem::path& home,
                                             std::string_view app_version,
                                             std::string_view app_identifier,
                                             const std::filesystem::path& log_path);

// The session id of the marker at `path`: none when the file does not exist;
// errors "Could not read '{path}': {error}" and "Invalid JSON in '{path}':
// {error}".
std::expected<std::optional<std::string>, std::string> read_session_marker_id(
    const std::filesystem::path& path);

// Deletes a file; a missing file is success; otherwise
// "Could not remove '{path}': {error}".
std::expected<void, std::string> remove_diagnostics_file(const std::filesystem::path& path);

// The exit step: the init error when there was one; nothing to do without a
// session; the marker removed when it holds this session's id (byte-wise);
// left alone when it holds another's; a missing marker is success.
std::expected<void, std::string> clear_session_marker(const CrashDiagnosticsState& state);

}  // namespace tarsk::app
