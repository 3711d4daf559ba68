#pragma once

// How far the Codex CLI's stored session metadata disagrees with the
// provider Codex is configured for (the target provider), read from Codex's
// own files where they lie: the rollout files (one JSON value per line, the
// first line a "session_meta" record naming the provider) under "sessions"
// and "archived_sessions", the "threads" table of "state_5.sqlite" and the
// workspace roots of ".codex-global-state.json". Nothing here writes.
//
// Two walks read the rollout files by different rules, kept apart on
// purpose: the scan (`scan_codex_session_files`, whose rewrites the repair
// applies) skips a blank first line, decodes bad bytes as U+FFFD and keeps an
// empty provider text; the status walk fails on a blank first line, refuses
// bad UTF-8 and shows a blank provider as "(missing)".
//
// Codex's JSON is read as its own reader reads it: a repeated member keeps
// its first place and its last value.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/error.hpp"

namespace tarsk::core::codex {

using Json = nlohmann::ordered_json;

// The provider shown for a session or row that names none.
inline constexpr std::string_view kMissingProvider = "(missing)";
inline constexpr std::string_view kDefaultProvider = "openai";
inline constexpr std::string_view kSessionFolders[] = {"sessions", "archived_sessions"};

struct RolloutFirstLine {
  std::string line;             // without its break; bad bytes as U+FFFD
  std::string line_break;       // "\r\n", "\n" or empty (no line feed in the file)
  std::size_t rest_offset = 0;  // after the line feed; the file's length without one
};

// One rollout file recorded under another provider than the target.
struct CodexSessionRewrite {
  std::filesystem::path path;
  std::filesystem::path relative_path;  // below the Codex home; the full path otherwise
  std::string scanned_first_line;
  std::string rewritten_first_line;  // compact JSON, payload.model_provider set to the target
  std::string line_break;
  std::size_t rest_offset = 0;
  // Nanoseconds since 1970 of the file's last modification at scan time;
  // none when it could not be read.
  std::optional<std::int64_t> modified_time;
};

struct CodexSessionScan {
  std::vector<CodexSessionRewrite> rewrites;        // in scan order
  std::set<std::string> user_event_ids;             // sessions holding a user message
  std::map<std::string, std::string> session_cwds;  // id -> normalized working folder
  std::map<std::string, std::uint64_t>
      encrypted_counts;  // provider -> files with "encrypted_content"
};

// CODEX_HOME when set (even empty), else the user's home folder
// (cli_config::user_home_dir: HOME, then USERPROFILE) joined with ".codex";
// NotFound "Could not determine home directory".
Result<std::filesystem::path> codex_home_dir();
// NotFound "Codex home not found: {path}" when nothing is there.
Result<void> ensure_codex_home(const std::filesystem::path& home);
// config.toml's top-level "model_provider" when it is a non-blank text (as
// written), else "openai" (also without the file). Io for a file that
// cannot be read, Gateway "Failed to parse Codex config.toml: {message}".
Result<std::string> read_codex_target_provider(const std::filesystem::path& home);

// Files below `folder` named "rollout-*.jsonl", in path order; links are not
// followed and only regular files count. Io when a folder cannot be listed.
Result<std::vector<std::filesystem::path>> list_rollout_files(const std::filesystem::path& folder);

// Reads up to and including the first line feed (the line alone is held).
Result<RolloutFirstLine> read_rollout_first_line(const std::filesystem::path& path);

// A JSON object that is an "event_msg" with a "user_message" payload, or
// whose "payload", "item" or "msg" is a "message" with role "user".
bool is_user_message_line(std::string_view line);

// Gateway "Failed to process Codex JSON metadata: {message}" for a first line
// that does not read; Io for an unreadable file or a rest that is not UTF-8.
Result<CodexSessionScan> scan_codex_session_files(const std::filesystem::path& home,
                                                  std::string_view target);

// "{N} rollout file(s) contain encrypted_content from provider(s) {list}.
// Visibility metadata can be synchronized to {target}, but continuing or
// compacting those histories may fail with invalid_encrypted_content." for
// the providers other than the target with a count; none when there are none.
std::optional<std::string> encrypted_content_warning(
    const std::map<std::string, std::uint64_t>& encrypted_counts, std::string_view target);

// One row of the status: JSON keys scope, provider, count, mismatchedCount,
// status.
struct CodexStatusRow {
  std::string scope;
  std::optional<std::string> provider;
  std::uint64_t count = 0;
  std::uint64_t mismatched_count = 0;
  Json to_json() const;
};
CodexStatusRow codex_status_row(std::string scope, std::string provider, std::uint64_t count,
                                std::string_view target);

// The answer of `get_codex_session_visibility_status`, keys in the order of
// the members.
struct CodexSessionVisibilityStatus {
  std::string target_provider;
  std::string codex_home;
  std::uint64_t total_session_files = 0;
  std::uint64_t mismatched_session_files = 0;
  bool sqlite_present = false;
  std::uint64_t sqlite_rows = 0;
  std::uint64_t sqlite_mismatched_rows = 0;
  std::uint64_t sqlite_user_event_rows_needing_repair = 0;
  std::uint64_t sqlite_cwd_rows_needing_repair = 0;
  std::uint64_t workspace_roots_needing_update = 0;
  std::vector<CodexStatusRow> status_rows;
  std::optional<std::string> encrypted_content_warning;
  Json to_json() const;
};

Result<CodexSessionVisibilityStatus> codex_session_visibility_status();

// Nanoseconds since 1970 of a file's last modification, or none.
std::optional<std::int64_t> file_modified_time(const std::filesystem::path& path);

}  // namespace tarsk::core::codex
