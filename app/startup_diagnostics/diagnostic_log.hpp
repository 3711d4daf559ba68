#pragma once

// The diagnostic log file: where it is, its rotation at start-up, and the
// file output beside standard error.
//
// Path: the value of TARSK_LOG_FILE when that value, trimmed of white space,
// is not empty (the value itself is used, untrimmed); else `logs/tarsk.log`
// in the home folder. Rotated copies append `.1` to `.4` to the whole path,
// `.1` the newest; rotation happens only at start-up, when the file has
// reached 5 MiB.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tarsk::app {

inline constexpr std::uintmax_t kDiagnosticLogRotateBytes = 5 * 1024 * 1024;
inline constexpr int kDiagnosticLogCopies = 4;

// The raw value when its trimmed text is not empty, else none.
std::optional<std::string> non_blank_env_var(const char* raw_value);

// `home` is the program's home folder ($HOME/.tarsk).
std::filesystem::path diagnostic_log_path(const std::filesystem::path& home);

// Moves the copies along when the file is at least 5 MiB: for n = 4..1 the
// source (the file itself for n = 1, else copy n-1) replaces copy n; a
// missing source is skipped. The first deletion or rename that fails ends
// the rotation and is returned as "failed to rotate Tarsk diagnostic log
// '{path}': {error}"; the copies not yet moved stay.
std::expected<void, std::string> rotate_diagnostic_log(const std::filesystem::path& log_file);

// Opens the log file for appending (creating its folder) and sends every
// logged line that passes the threshold to it as well as to standard error.
// Errors: the text of the failure to open.
std::expected<void, std::string> install_file_logging(const std::filesystem::path& log_file);

// Reads an environment variable: its text, or "<unset>" when it is missing
// or not valid UTF-8.
std::string env_value_or_unset(const char* name);

}  // namespace tarsk::app
