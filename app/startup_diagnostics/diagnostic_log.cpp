/*
 * Picks the path of the diagnostic log, shifts its numbered copies and attaches the file to the
 * logger. Rotation has to run before install_file_logging: a descriptor that is already open
 * follows the renamed file, so new lines would land in copy 1. Failures come back as text and are
 * not logged here.
 */
#include "app/startup_diagnostics/diagnostic_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"

namespace tarsk::app {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::filesystem::path copy_path(const std::filesystem::path& log_file, int n) {
  return std::filesystem::path(log_file.string() + "." + std::to_string(n));
}

}  // namespace

std::optional<std::string> non_blank_env_var(const char* raw_value) {
  if (raw_value == nullptr) return std::nullopt;
  std::string_view v(raw_value);
  for (char c : v) {
    if (!is_space(c)) return std::string(v);
  }
  return std::nullopt;
}

std::filesystem::path diagnostic_log_path(const std::filesystem::path& home) {
  if (auto value = non_blank_env_var(std::getenv("TARSK_LOG_FILE")))
    return std::filesystem::path(*value);
  return home / "logs" / "tarsk.log";
}

std::expected<void, std::string> rotate_diagnostic_log(const std::filesystem::path& log_file) {
  std::error_code ec;
  auto size = std::filesystem::file_size(log_file, ec);
  // A file that is missing or cannot be measured sets ec and counts as nothing to rotate, not as
  // an error.
  if (ec || size < kDiagnosticLogRotateBytes) return {};
  // Oldest first, so that each move fills a place already vacated: 3 to 4, 2 to 3, 1 to 2, then
  // the log to 1. The other way round, a copy would be overwritten before it had moved.
  for (int n = kDiagnosticLogCopies; n >= 1; --n) {
    std::filesystem::path source = n == 1 ? log_file : copy_path(log_file, n - 1);
    std::filesystem::path destination = copy_path(log_file, n);
    if (!std::filesystem::exists(source, ec)) continue;
    if (std::filesystem::exists(destination, ec)) {
      if (!std::filesystem::remove(destination, ec) || ec) {
        return std::unexpected(
            fmt::format("failed to rotate Tarsk diagnostic log '{}': {}", log_file.string(),
                        ec ? ec.message() : "could not remove " + destination.string()));
      }
    }
    std::filesystem::rename(source, destination, ec);
    if (ec) {
      return std::unexpected(fmt::format("failed to rotate Tarsk diagnostic log '{}': {}",
                                         log_file.string(), ec.message()));
    }
  }
  return {};
}

std::expected<void, std::string> install_file_logging(const std::filesystem::path& log_file) {
  std::error_code ec;
  // A bare file name has no folder to create.
  if (log_file.has_parent_path()) {
    std::filesystem::create_directories(log_file.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  // O_APPEND puts each write at the current end of the file, O_CLOEXEC keeps the descriptor out of
  // programs started later, and the umask narrows 0666.
  const int fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  // Kept open for the life of the process: every line from now on goes to
  // standard error and to this file.
  base::log::set_file_output(fd);
  return {};
}

std::string env_value_or_unset(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return "<unset>";
  if (!base::unicode::validate_utf8(value)) return "<unset>";
  return value;
}

}  // namespace tarsk::app
