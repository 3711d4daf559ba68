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
//   opencode      OpenCode       opencode --version $XDG_CONFIG_HOME/opencode/opencode.json,
//                                                   $XDG_CONFIG_HOME/opencode/opencode.jsonc
//                                                   (the .jsonc first when it exists)
//   cursor        Cursor         `cursor` on PATH   $XDG_CONFIG_HOME/Cursor/User/settings.json
//
// "~" is `user_home_dir`: $HOME, else $USERPROFILE (an empty value counts as
// unset). OpenCode's and Cursor's configuration folder is $XDG_CONFIG_HOME
// when that is an absolute path, else ~/.config, as both read it; the home
// folder is resolved first for every tool, Cursor included.
//
// Backup slots: one per file name in ~/.tarsk/backups/{tool id}/ (the
// folder is built from the home folder, not from the program's own data
// folder). "{file name}.path" records the file the slot was taken from
// ("~/…" below the home folder, so that a home copied elsewhere keeps its
// slots' files; the whole path otherwise): OpenCode's and Cursor's folder
// follows XDG_CONFIG_HOME, which may differ from one start of the program
// to the next. A slot holds the file's bytes under the file's own name ("auth.json") with
// its permission bits in "{file name}.mode" and its owner, group and
// extended attributes (its ACL among them) in "{file name}.attrs" (JSON:
// {"owner": uid, "group": gid, "extended": [[name, base64 value], …]}), or
// records that the file did not exist with "{file name}.absent" beside it,
// which lists the folders (one a line) that the connect made for the file;
// a slot without either knows nothing of its file (a tool never backed up,
// or a file that held the gateway's entries whenever it was). Recording
// one form removes the other. Slots and their folders are created 0600 and
// 0700: they hold the tools' credentials. The slots describe one
// connection: the connect that begins it fills them, and they end
// (`end_cli_backup_slots`) once a removal or a restore leaves no file
// holding the gateway's entries.
//
// Writes of the tools' files go through config_file_write.hpp: at the end
// of a chain of links, through a staging file nobody else can open beside
// the file, with the file's owner, group, bits, extended attributes and
// hard links kept (written in place where they cannot be, recorded first
// in "{file name}.writing" beside the slots), and only over what the
// caller read. `recover_cli_config_files` deals with what a stop left.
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
#include "core/repo/cli_config/config_file_write.hpp"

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

// A variable of this program's environment; none when it is unset, empty
// or not UTF-8.
std::optional<std::string> environment_value(const char* name);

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
  // Bytes only: the file's owner, group, bits and extended attributes (none
  // in a slot of an earlier version).
  std::optional<FileAttributes> attributes;
  // Bytes only: why the recorded bits or attributes cannot be given to a
  // file made anew ("{record} cannot be used: the owner 4294967296 is out
  // of range (0 to 4294967294)", "… the mode 17777 is out of range (0 to
  // 7777)", "… it is not a record Quick Connect wrote", "{record} cannot be
  // read: {error}"): a restore that would make the file refuses with it.
  std::optional<std::string> attributes_refusal;
  // Absent only: the folders the connect made for the file, outermost first.
  std::vector<std::filesystem::path> made_folders;
  // The configuration file the slot was taken from (none in a slot of an
  // earlier version, which counts as the tool's file of that name now).
  std::optional<std::filesystem::path> from;
};

// Whether two paths name the same place: the same text, or the same file
// name in the same folder once links to folders are followed.
bool same_place(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether a slot's record may name `from` for the tool's file `path`: the
// same file name in a folder of the same name ("opencode/opencode.json").
// A record that names anything else is no record Quick Connect wrote, and
// no file elsewhere is touched for it.
bool names_a_file_like(const std::filesystem::path& from, const std::filesystem::path& path);

// The slot's record of the file it was taken from ("{name}.path"): "~/" and
// the path below the home folder, else the whole path, and a line feed;
// read back, the absolute path it names, or none for a record that names
// none (a relative path, "." or ".." on the way, more than one line).
std::string slot_path_record(const std::filesystem::path& file);
std::optional<std::filesystem::path> read_slot_path_record(std::string_view text);

// The slot's records of its file's permission bits ("{name}.mode": octal
// and a line feed) and of its owner, group and extended attributes
// ("{name}.attrs"), as written and as read back: the values, or why a
// record cannot be used ("the owner 4294967296 is out of range (0 to
// 4294967294)", "the mode 17777 is out of range (0 to 7777)", "it is not a
// record Quick Connect wrote"). An owner or group is at most
// `kMaxRecordedId` (chown takes the one above as "leave it as it is").
inline constexpr std::uint32_t kMaxRecordedId = 4294967294u;
std::string slot_mode_record(std::uint32_t mode);
Result<std::uint32_t> read_slot_mode_record(std::string_view text);
std::string slot_attributes_record(const FileAttributes& attributes);
Result<FileAttributes> read_slot_attributes_record(std::string_view text, std::uint32_t mode);

// Records a configuration file in its slot as the caller read it: its
// `bytes` and `attributes` (its permission bits when none are given), or
// that it does not exist (none; a file that cannot be looked at is not
// recorded as missing) with the folders a connect will make for it.
// Gateway "Failed to create backup dir: {error}" or "Failed to backup
// {path}: {error}".
Result<void> backup_cli_config_file(const std::filesystem::path& config, CliTool tool,
                                    const FileBytes& bytes,
                                    const std::optional<FileAttributes>& attributes = {},
                                    const std::vector<std::filesystem::path>& made_folders = {});

// The slot of a file name. Gateway "Failed to read backup: {error}".
Result<BackupSlot> read_cli_backup_slot(CliTool tool, std::string_view file_name);
// Puts a slot of a file name back as `slot` was read (one that knows
// nothing is removed), for an operation that failed after filling it.
// Errors are skipped.
void put_back_cli_backup_slot(CliTool tool, std::string_view file_name, const BackupSlot& slot);
// Removes every slot of the tool (the tool's backup folder, and the backup
// folder when no other tool has one). Errors are skipped: a slot left
// behind is never applied to files that no longer hold the gateway's
// entries.
void end_cli_backup_slots(CliTool tool);
// Removes the tool's backup folder when it holds nothing. The backups
// folder above it stays: local backups go there by default.
void drop_empty_cli_backup_folder(CliTool tool);

// Where a write in place of a tool's file is recorded before it begins:
// "{file name}.writing" in the tool's backup folder (empty for a path that
// is no tool's file, which is then never written in place).
std::filesystem::path in_place_record_for(const std::filesystem::path& config);

// What a stop of an earlier Quick Connect operation left, dealt with
// before the next one (and at the start): each write in place it recorded
// is undone (base::undo_interrupted_write_in_place: the file's old bytes
// back, unless another program has written it since), and the staging
// files and folders of every file Quick Connect could have written for
// the tool (its files at the end of their links, OpenCode's and Cursor's
// in ~/.config too, the backup slots) are removed unless a write holds
// them. A record that cannot be read or undone is kept (`kept`, with the
// reason), and so are the tool's slots while it is there. Never fails.
struct CliConfigRecovery {
  std::size_t undone = 0;       // writes in place whose old bytes came back
  std::size_t temporaries = 0;  // staging files and folders removed
  std::vector<std::string> kept;
};
CliConfigRecovery recover_cli_config_files(CliTool tool);

// Removes the folders a connect made for a file it recorded as absent
// (`slot`), innermost first, while they are empty: for a file that is gone
// again. Only recorded folders that still lie on the way to `config`
// (through its links) are touched. False when one that is empty could not be
// removed: the slot must stay for a later removal to try again.
bool remove_folders_made_for(const BackupSlot& slot, const std::filesystem::path& config);

// Puts a slot back over the configuration path as it is now: false when the
// slot knows nothing (nothing changes); true when the bytes were put back
// (a file made anew gets the recorded bits, owner and attributes), or when
// the slot records that there was no file and the configuration file is
// now gone (removed, or already absent). The configuration's folder is not
// created. Gateway "Failed to restore backup: {error}".
Result<bool> restore_cli_backup(const BackupSlot& slot, const std::filesystem::path& config);

// The safe write of config_file_write.hpp over the file as it is now:
// missing parent folders are created, and a new file gets `new_mode`. Its
// errors.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               std::uint32_t new_mode = 0600);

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

// The tool's files as an operation read them: the bytes of each one that
// existed, none for each one that did not, and their attributes, in the
// order of `paths`. An operation that fails rolls back to this copy, not to
// the backup slots (which keep the user's own files from before the tool
// was connected).
struct CliConfigSnapshot {
  std::vector<std::filesystem::path> paths;
  std::vector<FileBytes> files;
  std::vector<std::optional<FileAttributes>> attributes;  // of the files that existed
};
// Gateway "Failed to backup {path}: {error}" when an existing file cannot
// be read; `refuse_irregular`'s refusals.
Result<CliConfigSnapshot> snapshot_cli_config(const std::vector<std::filesystem::path>& paths);

// `refuse_unwritable` of each of the snapshot's files whose content in
// `after` differs, before anything changes.
Result<void> refuse_unwritable_changes(const CliConfigSnapshot& before,
                                       const std::vector<FileBytes>& after);

// What `apply_cli_config_files` did: every change made, or stopped at a
// failure (`error`) or at a file that no longer held what the snapshot read
// (`changed`, nothing changed in it).
struct AppliedChanges {
  std::optional<CoreError> error;
  std::optional<std::filesystem::path> changed;
  // The folders made for files made anew, outermost first.
  std::vector<std::filesystem::path> made_folders;
  std::size_t made = 0;  // changes made (and kept)
  // With `undo`, after a stop: the files the undo could not put back
  // (`rollback_cli_config`'s answer).
  std::vector<std::string> not_undone;
};

// Gives each of the snapshot's files its content in `after` where that
// differs, in order (`apply_file_change`: written, or deleted when it is
// none; a file made anew gets what its slot in `slots_for_new` records,
// when they are given, else 0600 and this process's owner). Stops at
// the first failure or at a file found changed since the snapshot; then,
// with `undo`, the files changed before it are put back
// (`rollback_cli_config`) and the folders made for them removed. A file
// that took its change before the failure (only the flush that followed
// failed) counts as changed: it is put back with the others, or, without
// `undo`, counted in `made`.
AppliedChanges apply_cli_config_files(const CliConfigSnapshot& before,
                                      const std::vector<FileBytes>& after,
                                      const std::vector<BackupSlot>* slots_for_new, bool undo);

// Puts each file that an operation gave its content in `written` back as the
// snapshot holds it (its bytes and, for a file made anew, its attributes, or
// removed when it did not exist), but only while it still holds exactly
// what was written: a change made since (by the tool itself) stays. A file
// put back whose flush then failed counts as put back. Answers the files it
// could not put back: "{path} still holds what Quick Connect wrote
// ({error})".
std::vector<std::string> rollback_cli_config(const CliConfigSnapshot& before,
                                             const std::vector<FileBytes>& written);

// An operation that failed, as the user reads it: Gateway "{what} (rolled
// back){rest}" when every file was put back, else "{what}{rest}; not rolled
// back: {each of `not_undone`, "; " between}".
CoreError failed_operation(std::string_view what, std::string_view rest,
                           const std::vector<std::string>& not_undone);

// How often an operation reads a tool's files again when one changes while
// it writes them, before it gives up: Gateway "{path} kept changing while
// Quick Connect wrote it: try again once the program that writes it is
// done".
inline constexpr int kChangedFileRetries = 3;
CoreError kept_changing(const std::filesystem::path& path);

}  // namespace tarsk::core::cli_config
