#pragma once

// The repair of Codex's session metadata: every rollout file recorded under
// another provider gets its first line rewritten to the target provider
// (nothing else of the file changes, its modification time included), the
// "threads" rows of "state_5.sqlite" move to the target provider and get
// the user-event flag and working folder the sessions show (one
// "BEGIN IMMEDIATE" transaction), and the workspace roots of the desktop
// state file are respelled (workspace_roots.hpp).
//
// Order: the scan; the lock check (BEGIN IMMEDIATE and ROLLBACK on a
// connection of its own: a database that Codex holds locked fails here, with
// nothing changed); the backup folder when asked; then, inside the
// transaction, the row updates, the rollout files, the state file and its
// ".bak", and the commit. A failure after the backup is undone in this
// order: the transaction rolled back, every rewritten rollout file given its
// scanned first line back (and its modification time), the state file and
// its ".bak" put back as they were before the repair (when the update had
// begun writing). The undo reports nothing of its own; the error returned
// is the one that stopped the repair. The backup folder always stays.
//
// Backup folder: {home}/backups_state/tarsk-session-visibility/
// {%Y%m%d-%H%M%S-%3f in UTC} with the rewritten rollout files at their paths
// below the home, "state_5.sqlite", ".codex-global-state.json" and its
// ".bak" when they exist, and "metadata.json" ({"version": 1, "namespace",
// "createdAt" (RFC 3339, "+00:00"), "changedSessionFiles"}).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/error.hpp"
#include "core/repo/codex_session_visibility/session_scan.hpp"

namespace tarsk::core::codex {

inline constexpr std::string_view kRepairNamespace = "tarsk-session-visibility";

// The answer of `repair_codex_session_visibility`, keys in the order of the
// members.
struct CodexSessionVisibilityRepair {
  std::string target_provider;
  std::uint64_t changed_session_files = 0;         // the scan's rewrites, skipped files included
  std::uint64_t skipped_locked_session_files = 0;  // always 0
  std::uint64_t sqlite_provider_rows_updated = 0;
  std::uint64_t sqlite_user_event_rows_updated = 0;
  std::uint64_t sqlite_cwd_rows_updated = 0;
  bool sqlite_present = false;
  std::uint64_t updated_workspace_roots = 0;
  std::optional<std::string> backup_dir;
  std::optional<std::string> encrypted_content_warning;
  Json to_json() const;
};

Result<CodexSessionVisibilityRepair> repair_codex_session_visibility(bool create_backup);

// The backup folder for the moment `now_nanos` (Unix nanoseconds), filled.
// Io for file failures.
Result<std::filesystem::path> backup_codex_session_state(
    const std::filesystem::path& home, const std::vector<CodexSessionRewrite>& rewrites,
    std::int64_t now_nanos);

// Copies `source` over `destination` (its folders created); nothing when
// the source is not there. Io.
Result<void> copy_if_exists(const std::filesystem::path& source,
                            const std::filesystem::path& destination);

// Rewrites each file whose first line is still the scanned one, in order,
// appending it to `changed` once replaced. Io (a temporary file may be left
// behind on a failure).
Result<void> rewrite_session_files(const std::vector<CodexSessionRewrite>& rewrites,
                                   std::vector<CodexSessionRewrite>& changed);

// Gives every changed file its scanned first line back, keeping what follows
// it; failures are skipped.
void restore_session_files(const std::vector<CodexSessionRewrite>& changed);

// Sets only the file's modification time (nanoseconds since 1970); a time of
// none, 0 or all ones is not applied; failures are ignored.
void restore_file_modified_time(const std::filesystem::path& path,
                                std::optional<std::int64_t> modified_time);

// The folder name of a backup made at `now_nanos`: "20260102-030405-678".
std::string repair_backup_folder_name(std::int64_t now_nanos);

}  // namespace tarsk::core::codex
