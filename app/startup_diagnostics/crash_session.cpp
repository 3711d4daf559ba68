#include "app/startup_diagnostics/crash_session.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "app/startup_diagnostics/log_fields.hpp"
#include "base/atomic_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "core/error.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kTarget = "tarsk_lib::crash_diagnostics";

// RFC 3339 in UTC with "+00:00" and a fraction only when it is not zero.
std::string marker_timestamp(std::int64_t unix_millis) {
  std::string text = base::time::format_rfc3339_millis(unix_millis);  // ...T..:..:..mmmZ
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  if (text.size() >= 4 && text.substr(text.size() - 4) == ".000") text.resize(text.size() - 4);
  return text + "+00:00";
}

}  // namespace

CrashDiagnosticsState init_crash_diagnostics(const std::filesystem::path& home,
                                             std::string_view app_version,
                                             std::string_view app_identifier,
                                             const std::filesystem::path& log_path) {
  CrashDiagnosticsState state;
  const std::filesystem::path folder = home / "diagnostics";
  auto fail = [&](std::string message) {
    base::log::error(
        kTarget, "{}",
        log_line("Could not initialize Tarsk crash diagnostics", {{"error", message}}));
    state.init_error = std::move(message);
    return state;
  };
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return fail(fmt::format("Could not create crash diagnostics directory '{}': {}",
                            folder.string(), ec.message()));

  const std::filesystem::path marker =
      folder / fmt::format("current-session-{}.json", app_identifier);
  if (auto previous = read_session_marker_id(marker); previous && *previous) {
    base::log::warn(kTarget, "{}",
                    log_line("Previous Tarsk session did not reach a clean shutdown",
                             {{"session_id", **previous}}));
  }

  const std::string session_id = core::new_uuid();
  nlohmann::ordered_json json;
  json["session_id"] = session_id;
  json["pid"] = static_cast<std::uint32_t>(::getpid());
  json["started_at"] = marker_timestamp(base::time::now_unix_millis());
  json["app_version"] = std::string(app_version);
  json["bundle_id"] = std::string(app_identifier);
  json["log_path"] = log_path.string();
  std::string text = base::json::pretty(json, 2);
  if (auto written = base::write_file_atomically(marker, text, 0600); !written) {
    return fail(
        fmt::format("Could not write '{}': {}", marker.string(), written.error().message()));
  }
  base::log::info(kTarget, "{}",
                  log_line("Tarsk crash session marker created",
                           {{"session_id", session_id}, {"marker", marker.string()}}));
  state.session = CrashSession{marker, session_id};
  return state;
}

std::expected<std::optional<std::string>, std::string> read_session_marker_id(
    const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return std::nullopt;
    return std::unexpected(fmt::format("Could not read '{}': {}", path.string(),
                                       std::error_code(errno, std::generic_category()).message()));
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto parsed = base::json::parse_lenient(buffer.str());
  if (!parsed) {
    return std::unexpected(
        fmt::format("Invalid JSON in '{}': {}", path.string(), parsed.error().message));
  }
  base::json::Json& json = *parsed;
  if (!json.is_object() || !json.contains("session_id") || !json["session_id"].is_string())
    return std::unexpected(
        fmt::format("Invalid JSON in '{}': missing field `session_id`", path.string()));
  return json["session_id"].get<std::string>();
}

std::expected<void, std::string> remove_diagnostics_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(fmt::format("Could not remove '{}': {}", path.string(), ec.message()));
  return {};
}

std::expected<void, std::string> clear_session_marker(const CrashDiagnosticsState& state) {
  if (state.init_error) return std::unexpected(*state.init_error);
  if (!state.session) return {};
  auto id = read_session_marker_id(state.session->marker_path);
  if (!id) return std::unexpected(id.error());
  if (!*id || **id != state.session->session_id) return {};
  return remove_diagnostics_file(state.session->marker_path);
}

}  // namespace tarsk::app
