/*
 * Detects a run that skipped its exit step by the marker file it left behind.
 * init_crash_diagnostics loads the pending report, replaces it with a new one if a marker is left
 * over, and then writes this run's marker to the same path; the report has to reach the disk
 * before that overwrite destroys the evidence. flush_session_marker and clear_session_marker later
 * work from the path and id in the returned state. Both file kinds are read through one template
 * that keeps a missing file apart from an unreadable or malformed one.
 */
#include "app/startup_diagnostics/crash_session.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "app/startup_diagnostics/log_fields.hpp"
#include "base/atomic_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "core/error.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kTarget = "tarsk_lib::crash_diagnostics";
using base::json::assign;
using base::json::Json;
using base::json::ReadResult;

// A row's position is the index that decode_marker switches on: pid is row 1 and case 1. Moving or
// adding a row means changing the cases too. The flag tells whether the key must be present.
constexpr base::json::Field kMarkerFields[] = {
    {"session_id", true},  {"pid", true},       {"started_at", true},
    {"app_version", true}, {"bundle_id", true}, {"log_path", true},
};

// Positions are tied to the cases of decode_report in the same way: signal is index 4, and
// system_report_path, index 8, falls to the default branch.
constexpr base::json::Field kReportFields[] = {
    {"id", true},        {"crashed_at", true}, {"app_version", true},
    {"bundle_id", true}, {"signal", false},    {"reason", true},
    {"summary", true},   {"log_path", true},   {"system_report_path", false},
};

ReadResult<SessionMarker> decode_marker(const Json& json) {
  SessionMarker m;
  auto read = base::json::read_record(
      json, {.name = "SessionMarker", .fields = kMarkerFields, .positional = false},
      [&](std::size_t field, const Json& v) -> ReadResult<void> {
        switch (field) {
          case 0:
            return assign(m.session_id, v, base::json::read_string);
          case 1:
            return assign(m.pid, v, base::json::read_u32);
          case 2:
            return assign(m.started_at, v, base::json::read_string);
          case 3:
            return assign(m.app_version, v, base::json::read_string);
          case 4:
            return assign(m.bundle_id, v, base::json::read_string);
          // Index 5, the log path, lands here; a new row without its own case would land here too
          // and overwrite the path.
          default:
            return assign(m.log_path, v, base::json::read_string);
        }
      });
  // The record may be partly filled by now; it is dropped and only the error leaves.
  if (!read) return std::unexpected(std::move(read).error());
  return m;
}

ReadResult<PreviousCrashReport> decode_report(const Json& json) {
  PreviousCrashReport r;
  auto read = base::json::read_record(
      json, {.name = "PreviousCrashReport", .fields = kReportFields, .positional = false},
      [&](std::size_t field, const Json& v) -> ReadResult<void> {
        switch (field) {
          case 0:
            return assign(r.id, v, base::json::read_string);
          case 1:
            return assign(r.crashed_at, v, base::json::read_string);
          case 2:
            return assign(r.app_version, v, base::json::read_string);
          case 3:
            return assign(r.bundle_id, v, base::json::read_string);
          case 4:
            return assign(r.signal, v, base::json::read_optional_string);
          case 5:
            return assign(r.reason, v, base::json::read_string);
          case 6:
            return assign(r.summary, v, base::json::read_string);
          case 7:
            return assign(r.log_path, v, base::json::read_string);
          default:
            return assign(r.system_report_path, v, base::json::read_optional_string);
        }
      });
  if (!read) return std::unexpected(std::move(read).error());
  return r;
}

// The key names must match kMarkerFields, because the next start reads this object back through
// decode_marker.
Json marker_json(const SessionMarker& m) {
  Json json = Json::object();
  json["session_id"] = m.session_id;
  json["pid"] = m.pid;
  json["started_at"] = m.started_at;
  json["app_version"] = m.app_version;
  json["bundle_id"] = m.bundle_id;
  json["log_path"] = m.log_path;
  return json;
}

// Reads a diagnostics file whole and decodes it: none when it does not
// exist.
template <typename Decode>
auto read_diagnostics_file(const std::filesystem::path& path, Decode decode)
    -> std::expected<std::optional<typename std::invoke_result_t<Decode, const Json&>::value_type>,
                     std::string> {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Kept before exists() runs, which may change errno, so that the message tells why the open
    // failed.
    const int error = errno;
    std::error_code ec;
    // Only a definite "no" counts as missing. If the check itself fails, for example because a
    // parent folder may not be searched, ec is set and the file is reported as unreadable.
    if (!std::filesystem::exists(path, ec) && !ec) return std::nullopt;
    return std::unexpected(fmt::format("Could not read '{}': {}", path.string(),
                                       std::error_code(error, std::generic_category()).message()));
  }
  std::stringstream buffer;
  // An empty file leaves the buffer empty and is then reported as invalid JSON, not as missing.
  buffer << in.rdbuf();
  if (in.bad())
    return std::unexpected(fmt::format("Could not read '{}': {}", path.string(),
                                       std::error_code(EIO, std::generic_category()).message()));
  auto parsed = base::json::parse(buffer.str());
  if (!parsed)
    return std::unexpected(
        fmt::format("Invalid JSON in '{}': {}", path.string(), parsed.error().message));
  // A wrong shape gets the same message prefix as a syntax error, as start-up handles both alike:
  // the file is quarantined.
  auto decoded = decode(*parsed);
  if (!decoded)
    return std::unexpected(
        fmt::format("Invalid JSON in '{}': {}", path.string(), decoded.error().message));
  // Success has two forms: a filled optional for a decoded file, and the empty one returned above
  // for a missing file.
  return std::optional(std::move(*decoded));
}

// Two-space indented JSON, no final line feed, replacing the file whole.
std::expected<void, std::string> write_json_atomically(const std::filesystem::path& target,
                                                       const Json& record,
                                                       base::Flush flush = base::Flush::durable) {
  const std::string text = base::json::pretty(record, 2);
  auto written = base::write_file_atomically_steps(
      target,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                    text.size()),
      0600, base::StagingName::after_target, flush);
  if (written) return {};
  // The write error leads, and a failure to delete the temporary file is added to it, so neither
  // hides the other.
  std::string message = written.error().error.message();
  if (written.error().cleanup_error)
    message +=
        fmt::format("; temporary-file cleanup failed: {}", written.error().cleanup_error.message());
  return std::unexpected(std::move(message));
}

}  // namespace

std::string crash_timestamp(std::int64_t unix_nanos) {
  return base::time::format_rfc3339_utc(unix_nanos);
}

// An absent optional is written as null instead of being left out, so every report has the same
// nine keys.
Json crash_report_json(const PreviousCrashReport& r) {
  Json json = Json::object();
  json["id"] = r.id;
  json["crashed_at"] = r.crashed_at;
  json["app_version"] = r.app_version;
  json["bundle_id"] = r.bundle_id;
  json["signal"] = r.signal ? Json(*r.signal) : Json(nullptr);
  json["reason"] = r.reason;
  json["summary"] = r.summary;
  json["log_path"] = r.log_path;
  json["system_report_path"] = r.system_report_path ? Json(*r.system_report_path) : Json(nullptr);
  return json;
}

std::expected<std::optional<SessionMarker>, std::string> read_session_marker(
    const std::filesystem::path& path) {
  return read_diagnostics_file(path, decode_marker);
}

std::expected<std::optional<PreviousCrashReport>, std::string> read_crash_report(
    const std::filesystem::path& path) {
  return read_diagnostics_file(path, decode_report);
}

std::expected<void, std::string> quarantine_invalid_file(const std::filesystem::path& path,
                                                         const std::string& message) {
  std::filesystem::path quarantine = path;
  // Only the last suffix is replaced: "pending-crash-a.json" becomes
  // "pending-crash-a.invalid-{uuid}.json". The fresh uuid keeps files quarantined earlier from
  // being overwritten, and staying in the same folder keeps this a plain rename.
  quarantine.replace_extension(fmt::format("invalid-{}.json", core::new_uuid()));
  std::error_code ec;
  std::filesystem::rename(path, quarantine, ec);
  // The error that led to the quarantine goes into the message as well, or the caller would learn
  // only about the failed rename.
  if (ec)
    return std::unexpected(fmt::format("{}; could not quarantine invalid file as '{}': {}", message,
                                       quarantine.string(), ec.message()));
  base::log::error(kTarget, "{}",
                   log_line("Invalid crash diagnostics file quarantined",
                            {{"error", message}, {"quarantine", quarantine.string()}}));
  return {};
}

CrashDiagnosticsState init_crash_diagnostics(const std::filesystem::path& home,
                                             std::string_view app_version,
                                             std::string_view app_identifier,
                                             const std::filesystem::path& log_path) {
  // One time serves both records. In a crash report it is therefore the moment of this start, when
  // the crash was noticed, and not the moment the earlier run ended.
  const std::string now = crash_timestamp(base::time::now_unix_nanos());
  CrashDiagnosticsState state;
  // Returns a new state instead of the one being filled, so a failure at any step leaves no
  // session or report path beside init_error.
  auto fail = [&](std::string message) {
    base::log::error(
        kTarget, "{}",
        log_line("Could not initialize Tarsk crash diagnostics", {{"error", message}}));
    CrashDiagnosticsState failed;
    failed.init_error = std::move(message);
    return failed;
  };
  const std::filesystem::path folder = home / "diagnostics";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return fail(fmt::format("Could not create crash diagnostics directory '{}': {}",
                            folder.string(), ec.message()));
  // The identifier is part of both names, so programs with different identifiers can share a home
  // folder without taking each other's marker for a crash.
  const std::filesystem::path marker_path =
      folder / fmt::format("current-session-{}.json", app_identifier);
  const std::filesystem::path pending_path =
      folder / fmt::format("pending-crash-{}.json", app_identifier);

  std::optional<PreviousCrashReport> pending;
  // A missing report loads as an empty optional and counts as success. An invalid one is moved
  // aside and start-up goes on without it; if it cannot be moved, initialization ends here, before
  // a new report could replace the file.
  if (auto loaded = read_crash_report(pending_path); loaded) {
    pending = std::move(*loaded);
  } else if (auto moved = quarantine_invalid_file(pending_path, loaded.error()); !moved) {
    return fail(moved.error());
  }

  std::optional<SessionMarker> leftover;
  // An invalid marker is set aside and produces no crash report, as there are no decoded fields to
  // build one from.
  if (auto loaded = read_session_marker(marker_path); loaded) {
    leftover = std::move(*loaded);
  } else if (auto moved = quarantine_invalid_file(marker_path, loaded.error()); !moved) {
    return fail(moved.error());
  }

  // If the process dies after the report is written but before the new marker is, the old marker
  // is still in place, and the next start builds the report again under the same id.
  if (leftover) {
    // Version, bundle and log path come from the run that ended, which may have been a different
    // version from the one starting now.
    PreviousCrashReport report{.id = leftover->session_id,
                               .crashed_at = now,
                               .app_version = leftover->app_version,
                               .bundle_id = leftover->bundle_id,
                               .signal = std::nullopt,
                               .reason = std::string(kCrashReason),
                               .summary = std::string(kCrashSummary),
                               .log_path = leftover->log_path,
                               .system_report_path = std::nullopt};
    if (auto written = write_json_atomically(pending_path, crash_report_json(report)); !written)
      return fail(written.error());
    // The newer crash takes the place of a report loaded above, in memory as on disk. The move
    // comes last because the JSON is built from the report first.
    pending = std::move(report);
  }

  SessionMarker marker{.session_id = core::new_uuid(),
                       .pid = static_cast<std::uint32_t>(::getpid()),
                       .started_at = now,
                       .app_version = std::string(app_version),
                       .bundle_id = std::string(app_identifier),
                       // Bytes that are not UTF-8 are written as U+FFFD.
                       .log_path = log_path.string()};
  // Not flushed to the disk here, which every start would wait for: the
  // marker is flushed once the first command can be answered
  // (flush_session_marker). A report of a crash is flushed at once.
  if (auto written =
          write_json_atomically(marker_path, marker_json(marker), base::Flush::process_only);
      !written)
    return fail(written.error());
  base::log::info(kTarget, "{}",
                  log_line("Tarsk crash session marker created",
                           {{"session_id", marker.session_id}, {"marker", marker_path.string()}}));
  // Set only after the marker was written, so a session in the state means that there was a marker
  // to flush and to clear.
  state.session = CrashSession{marker_path, marker.session_id};
  state.pending_report_path = pending_path;
  // Written without the mutex: the state has not been returned yet, so nobody else can reach the
  // shared report.
  state.pending->report = std::move(pending);
  return state;
}

std::expected<void, std::string> remove_diagnostics_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(fmt::format("Could not remove '{}': {}", path.string(), ec.message()));
  return {};
}

std::expected<void, std::string> flush_session_marker(const CrashDiagnosticsState& state) {
  // After a failed initialization this is quiet success; clear_session_marker is the one that
  // returns the stored error.
  if (!state.session) return {};
  const std::filesystem::path& path = state.session->marker_path;
  if (auto flushed = base::flush_to_disk(path);
      !flushed && flushed.error() != std::errc::no_such_file_or_directory)
    return std::unexpected(
        fmt::format("Could not flush '{}': {}", path.string(), flushed.error().message()));
  return {};
}

std::expected<void, std::string> clear_session_marker(const CrashDiagnosticsState& state) {
  // Has to come before the session test: a failed initialization has no session either, and would
  // otherwise pass for a clean exit.
  if (state.init_error) return std::unexpected(*state.init_error);
  if (!state.session) return {};
  // Read again instead of relying on the state, because another process with the same identifier
  // may have written its own marker to this path. If this run's id is A and the file holds B, the
  // file stays, or a crash of B would go unnoticed.
  auto marker = read_session_marker(state.session->marker_path);
  // A marker that cannot be decoded is reported but not deleted, so the next start can quarantine
  // it.
  if (!marker) return std::unexpected(marker.error());
  if (!*marker || (*marker)->session_id != state.session->session_id) return {};
  return remove_diagnostics_file(state.session->marker_path);
}

}  // namespace tarsk::app
