#pragma once

// The coding command-line tools that can be pointed at the local gateway,
// where each keeps its configuration files, and the file work every
// operation on them shares: the install probe, the backup slots, the safe
// write, the JSON reading and the copies an operation rolls back from.
//
// The five tools, in this order (the order of every per-tool table):
//
//   id            display name   probe              files, in list order
//   claude_code   Claude Code    claude --version   ~/.claude/settings.json, ~/.claude/config.json
//   codex         Codex          codex --version    ~/.codex/auth.json, ~/.codex/config.toml
//   gemini        Gemini CLI     gemini --version   ~/.gemini/.env, ~/.gemini/settings.json
//   opencode      OpenCode       opencode --version ~/.config/opencode/opencode.json
//                                                   (opencode.jsonc when that exists)
//   cursor        Cursor         `cursor` on PATH   $XDG_CONFIG_HOME/Cursor/User/settings.json
//
// "~" is `user_home_dir`: $HOME, else $USERPROFILE (an empty value counts as
// unset). Cursor's configuration folder is $XDG_CONFIG_HOME when that is an
// absolute path, else ~/.config; the home folder is resolved first for every
// tool, Cursor included.
//
// Backup slots: one per file in ~/.tarsk/backups/{tool id}/ (the folder is
// built from the home folder, not from the program's own data folder). A
// slot holds the file's bytes under the file's own name ("auth.json") with
// its permission bits in "{file name}.mode", or records that the file did
// not exist with an empty "{file name}.absent" beside it; a slot without
// either knows nothing of its file (a tool never backed up, or a file that
// held the gateway's entries whenever it was). Recording one form removes
// the other. Slots and their folders are created 0600 and 0700: they hold
// the tools' credentials. The slots describe one connection: the connect
// that begins it fills them, and a removal or a restore of the tool ends
// them (`end_cli_backup_slots`).
//
// Writes go to the file a symbolic link at the path leads to, through a
// temporary file of a unique name beside it (`base::link_target`,
// `base::write_file_atomically_steps`), so that the user's links stay links
// and no file of theirs is ever taken for a temporary one.
//
// Everything here is synchronous and takes no lock; the install probe blocks
// for at most `kInstallProbeTimeLimit`.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/error.hpp"

namespace tarsk::core::cli_config {

using Json = nlohmann::ordered_json;

enum class CliTool { ClaudeCode, Codex, Gemini, OpenCode, Cursor };

inline constexpr std::array<CliTool, 5> kCliTools = {
    CliTool::ClaudeCode, CliTool::Codex, CliTool::Gemini, CliTool::OpenCode, CliTool::Cursor};

// A version query that has not ended by then counts as not installed; its
// process group is killed.
inline constexpr std::chrono::seconds kInstallProbeTimeLimit{10};

// The tool of an id, matched exactly; NotFound "Unknown CLI tool: {id}".
Result<CliTool> parse_cli_tool(std::string_view id);
std::string_view cli_tool_id(CliTool tool);
std::string_view cli_tool_display_name(CliTool tool);

// NotFound "Could not determine home directory" when neither HOME nor
// USERPROFILE is set to a non-empty value.
Result<std::filesystem::path> user_home_dir();

// The tool's configuration files in list order (the first is the one the
// interface shows); the home-folder error.
Result<std::vector<std::filesystem::path>> cli_tool_config_paths(CliTool tool);

Result<std::filesystem::path> cli_config_backup_dir();
Result<std::filesystem::path> cli_backup_file_path(CliTool tool, std::string_view file_name);
// The final component of a configuration path, or "config" when it has none.
std::string cli_config_file_name(const std::filesystem::path& path);

// What a backup slot knows of its file.
struct BackupSlot {
  enum class Kind { Unknown, Absent, Bytes };
  Kind kind = Kind::Unknown;
  std::string bytes;                  // Bytes only
  std::optional<std::uint32_t> mode;  // Bytes only: the file's permission bits
};

// A file's bytes, or none when it does not exist.
using FileBytes = std::optional<std::string>;

// Records a configuration file in its slot as the caller read it: its
// `bytes` and its permission bits, or that it does not exist (none; a file
// that cannot be looked at is not recorded as missing). Gateway "Failed to
// create backup dir: {error}" or "Failed to backup {path}: {error}".
Result<void> backup_cli_config_file(const std::filesystem::path& config, CliTool tool,
                                    const FileBytes& bytes);

// The slot of a file name. Gateway "Failed to read backup: {error}".
Result<BackupSlot> read_cli_backup_slot(CliTool tool, std::string_view file_name);
// Puts a slot of a file name back as `slot` was read (one that knows
// nothing is removed), for an operation that failed after filling it.
// Errors are skipped.
void put_back_cli_backup_slot(CliTool tool, std::string_view file_name, const BackupSlot& slot);
// Removes every slot of the tool (the tool's backup folder). Errors are
// skipped: a slot left behind is never applied to files that no longer
// hold the gateway's entries.
void end_cli_backup_slots(CliTool tool);

// Puts a slot back over the configuration path: false when the slot knows
// nothing (nothing changes); true when the bytes were put back (a file
// made anew gets the recorded permission bits), or when the slot records
// that there was no file and the configuration file is now gone (removed,
// or already absent). The configuration's folder is not created. Gateway
// "Failed to restore backup: {error}".
Result<bool> restore_cli_backup(const BackupSlot& slot, const std::filesystem::path& config);

// The safe write, through a link to its target: missing parent folders are
// created ("Failed to create dir: {error}"), the bytes go to a temporary
// file of a unique name beside the file ("Failed to write temp file:
// {error}"), which is renamed over it ("Failed to rename temp file:
// {error}"). A replaced file keeps its permission bits; a new one gets
// `new_mode`.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               std::uint32_t new_mode = 0600);

// Refuses a change of a configuration file that its user made read-only
// (no write permission for anyone, or none for this process): Gateway
// "{path} is read-only: make it writable for Quick Connect to change it".
// A file that does not exist is no refusal.
Result<void> refuse_read_only(const std::filesystem::path& path);

// A whole file as UTF-8 text, or an Io error whose message is the
// operating system's error text ("No such file or directory (os error 2)";
// text that is not UTF-8: "stream did not contain valid UTF-8"), which
// callers quote in their own words.
Result<std::string> read_text_file(const std::filesystem::path& path);
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// Strict JSON (no comments, no trailing commas), any value.
// Gateway "Failed to read {path}: {error}", "Failed to parse JSON in {path}: {error}".
Result<Json> read_json_file(const std::filesystem::path& path);
// The same as the tool itself reads the file (jsonc.hpp: Gemini CLI takes
// comments, OpenCode and Cursor comments and closing commas, Claude Code
// neither, and says so).
Result<Json> read_jsonc_file(const std::filesystem::path& path, CliTool tool);

// Removes `key` from an object the way the tools' own JSON writers do: the
// object's last member moves into the hole, the others keep their order.
// Nothing happens when `object` is not an object or has no such member.
void remove_member_moving_last(Json& object, std::string_view key);

// The version a tool reports (exit status 0, standard output made UTF-8
// and trimmed, not empty), or "installed" for Cursor when an executable
// `cursor` is on PATH (not started). Every failure reads as not installed.
std::optional<std::string> detect_cli_tool_installed(
    CliTool tool, std::chrono::milliseconds time_limit = kInstallProbeTimeLimit);

// True when at least one of the tool's files exists.
bool cli_config_file_exists(CliTool tool);

// The tool's files as they were before an operation changed them: the bytes
// of each one that existed, none for each one that did not, in the order of
// `paths`. An operation that fails rolls back from this copy, not from the
// backup slots (which keep the user's own files from before the tool was
// connected).
struct CliConfigSnapshot {
  std::vector<std::filesystem::path> paths;
  std::vector<FileBytes> files;
  std::vector<std::uint32_t> modes;  // of the files that existed, for a file made anew
};
// Gateway "Failed to backup {path}: {error}" when an existing file cannot
// be read.
Result<CliConfigSnapshot> snapshot_cli_config(const std::vector<std::filesystem::path>& paths);
// Puts every file back as the snapshot holds it: its bytes, or removed when
// it did not exist. Never fails; errors are skipped.
void rollback_cli_config(const CliConfigSnapshot& snapshot);

// `refuse_read_only` of each of `paths` whose content in `after` differs
// from `before`, before anything changes.
Result<void> refuse_read_only_changes(const std::vector<std::filesystem::path>& paths,
                                      const std::vector<FileBytes>& before,
                                      const std::vector<FileBytes>& after);

// Gives each of `paths` its content in `after` where that differs from
// `before`: written through the safe write (its errors), or deleted when
// it is none (Gateway "Failed to remove {file name}: {error}"). Stops at
// the first failure.
Result<void> apply_cli_config_files(const std::vector<std::filesystem::path>& paths,
                                    const std::vector<FileBytes>& before,
                                    const std::vector<FileBytes>& after);

}  // namespace tarsk::core::cli_config
