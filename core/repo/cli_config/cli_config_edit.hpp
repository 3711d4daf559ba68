#pragma once

// Writing the gateway's entries into a coding tool's files, and taking them
// out again, so that the user gets back exactly what they had.
//
// Both operations (and the restore) run in this order; the first failure
// ends them:
// 0. what a stop of an earlier operation left is dealt with
//    (`recover_cli_config_files`: a write in place undone, staging files
//    removed);
// 1. the tool's paths (their error unchanged);
// 2. a copy of every file as it is now, to roll back from (Gateway "Failed
//    to backup {path}: {error}" when one cannot be read; a path that leads
//    to something other than a regular file is refused, `refuse_irregular`),
//    and the backup slots as they are;
// 3. the files' new contents made from their texts (`files_with_gateway`,
//    `files_without_gateway`); a file that cannot be read or edited ends
//    the operation with Gateway "Failed to write {name} config (rolled
//    back): {inner display}" or "Failed to remove {name} config fields
//    (rolled back): {inner display}" before any slot or file changes, and
//    so does a file that would change and cannot be changed, or not as the
//    user's own (`refuse_unwritable`, its error unchanged);
// 4. connect only: every file that does not hold the gateway's entries
//    (gateway_entries.hpp: by what a connect writes, under any URL or key,
//    with the slots' knowledge) is recorded in its backup slot with its
//    attributes, also when it does not exist (with the folders the write
//    will make for it; errors unchanged, the slots as they were, nothing
//    changed yet). A file that holds them never replaces a slot, so the
//    slots keep the user's own files through a second connect and a change
//    of port or protocol;
// 5. each changed file written through config_file_write.hpp, or deleted,
//    each only while it still holds what step 2 read: a file changed since
//    (the tool wrote it a moment before) undoes what this try changed (the
//    slots too) and the operation starts again from step 2, at most
//    `kChangedFileRetries` more times (then `kept_changing`); a failure
//    rolls back and ends with the messages of step 3;
// 6. the connection read back under `base_url`: after a write it must read
//    as connected ("Post-write validation failed for {name}: config does not
//    appear connected after write (rolled back)", "Post-write validation
//    error for {name} (rolled back): {inner display}"), after a removal as
//    not connected ("Disconnect validation failed for {name}: gateway config
//    still present after field removal (rolled back)", "Post-disconnect
//    validation error for {name} (rolled back): {inner display}").
// A rollback puts every file back as the copy of step 2 holds it (a file
// that did not exist is removed, and the folders made for it), but only a
// file that still holds exactly what the operation wrote, and the slots of
// step 4 as they were before it, and reports nothing of its own. After a
// removal or a restore, the folders a connect made for a file that is gone
// again are removed while empty, and the tool's slots end
// (`end_cli_backup_slots`) once no file holds the gateway's entries and
// every file reads (`files_unreadable`: one that does not may still hold
// them) and those folders are gone: the connection is over.
//
// Entries written (everything else in the files stays):
// - Claude Code: settings.json "apiBaseUrl", "apiKey", env
//   "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN"; config.json
//   "primaryApiKey" = "any".
// - Codex: auth.json replaced by {"OPENAI_API_KEY": key}; config.toml root
//   model_provider = "any" and [model_providers.any] with name "Tarsk
//   Gateway", base_url, wire_api "responses", requires_openai_auth true
//   (edited in place, toml_splice.hpp; a model_providers written as an
//   inline table gets an inline entry). A provider of the user's own with
//   the id "any" is taken out whole first (its slot keeps it).
// - Gemini CLI: .env GEMINI_API_KEY, GEMINI_API_BASE_URL,
//   GOOGLE_GEMINI_BASE_URL, with every earlier line of those keys and of
//   GOOGLE_API_KEY taken out (env_file.hpp); settings.json
//   security.auth.selectedType = "gemini-api-key". The CLI reads
//   ~/.gemini/.env only in a folder the user trusts; it is not told to trust
//   any (the status says so).
// - OpenCode, in the first of its files (opencode.jsonc when it exists,
//   which OpenCode reads over opencode.json): "$schema" (when missing),
//   provider.tarsk with "npm" = kOpenCodeProviderPackage, "options" holding
//   "apiKey" and "baseURL", and models.default.name "Default Model", and
//   "model" = "tarsk/default" (in its place when the user had one).
// - Cursor: the root keys "openai.apiBaseUrl" and "openai.apiKey".
//
// What a removal takes out, from every file of the tool: each value the
// connect writes that still holds the gateway's key or URL (a URL also when
// the key written beside it is a gateway key), and what is the gateway's by
// what the connect made (gateway_entries.hpp: primaryApiKey "any", Codex's
// provider of the gateway, its wire_api "responses" and
// requires_openai_auth true, and model_provider "any" beside it; OpenCode's
// provider "tarsk" of the gateway and its "tarsk/..." model; selectedType
// "gemini-api-key" beside the gateway's .env entries or where its slot shows
// the connect set it; "$schema" when the slot's file had none). Each such
// value gets back what the slot's file held there, or goes when it held
// nothing; values the user changed since stay; a Codex provider of the
// user's own under the id "any" comes back whole. An object or table that
// the connect created and that is left empty goes too. Then:
// - Codex's auth.json that holds nothing but the gateway's key (the connect
//   replaced it whole) becomes the slot's file again, or goes when the slot
//   records none (or knows nothing);
// - a file that now holds what the slot's file held (the same values,
//   however written) gets the slot's bytes back, or is deleted when the
//   slot records that there was no file;
// - a file without the gateway's entries is not rewritten.
// A slot that knows nothing counts as a file that had none of the values,
// but never leads to a deletion. Every existing file is still parsed, so
// one that does not parse fails the removal as before.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/repo/cli_config/cli_tool.hpp"
#include "core/repo/cli_config/gateway_entries.hpp"

namespace tarsk::core::cli_config {

// OpenCode's published configuration schema, written as "$schema" when a
// file has none.
inline constexpr std::string_view kOpenCodeSchemaUrl = "https://opencode.ai/config.json";

Result<void> write_cli_tool_config(CliTool tool, std::string_view base_url, std::string_view key,
                                   const std::vector<std::string>& gateway_urls);

Result<void> remove_cli_tool_config(CliTool tool, std::string_view base_url,
                                    const std::vector<std::string>& gateway_urls);

// The backup slots of the tool's files, in list order. A slot whose file
// holds the gateway's entries (one an earlier version of the program
// filled with its own file) is not the user's and counts as knowing
// nothing. Gateway "Failed to read backup: {error}".
Result<std::vector<BackupSlot>> read_user_backup_slots(
    CliTool tool, const std::vector<std::filesystem::path>& paths,
    const std::vector<std::string>& gateway_urls);

// "Restore Original Config": puts each slot of `read_user_backup_slots`
// back over its file in list order (restore_cli_backup: the bytes, or the
// file deleted when the slot records there was none), but only over a file
// that still holds the gateway's entries: a file the user has made their
// own since keeps what they made. A file that does not read refuses the
// whole restore before anything changes, and the slots stay: Gateway
// "Failed to restore {name} config: {path} does not read ({reason}), so
// Quick Connect cannot tell whether it still holds its entries; the backup
// is kept: mend the file, then restore again". A read-only file among them
// refuses it too (`refuse_unwritable`). True when a slot put something
// back, and then the slots are ended; the first error ends it, and what
// was put back before stays (and so do the slots). The configuration
// folder is not created.
Result<bool> restore_cli_tool_backups(CliTool tool, const std::vector<std::string>& gateway_urls);

// Whether a restore would give anything back: a file holds the gateway's
// entries (or does not read, or is gone since the connect) and its slot
// knows the file from before. False when the paths, the files or the slots
// cannot be read.
bool cli_tool_has_backup(CliTool tool, const std::vector<std::string>& gateway_urls);

// The files the remove and the restore take: `cli_tool_config_paths`, but
// where a slot was taken from another file (OpenCode's and Cursor's folder
// follows XDG_CONFIG_HOME in this program's environment, which may differ
// from the connect's), that file, for as long as a restore has something
// to give back there (it holds the gateway's entries, does not read or
// cannot be looked at, or is gone since). OpenCode's two files come from
// one folder.
Result<std::vector<std::filesystem::path>> cli_tool_files_to_give_back(
    CliTool tool, const std::vector<std::string>& gateway_urls);

// Where a connection's files lie elsewhere than the environment points the
// tool now (`cli_tool_files_to_give_back`): "{name}'s Quick Connect backup
// belongs to {path}, not to {path}, where {name} started from Tarsk's
// environment reads its configuration (XDG_CONFIG_HOME is … there): remove
// or restore {name} to give {path} back, then connect again." A connect
// refuses with it; none otherwise.
std::optional<std::string> cli_tool_connected_elsewhere_note(
    CliTool tool, const std::vector<std::string>& gateway_urls);

// Why the tool's files are neither connected nor the user's own again: some
// hold the gateway's entries while a later file a connect writes does not
// (a connect stopped between them): "{name}'s configuration is half
// connected: {path} holds Tarsk's entries, and {path} does not yet: connect
// or restore again."; or while an earlier one no longer does (a removal or
// a restore stopped half way, a login made since, a logout): "{name}'s
// configuration is half removed: {path} still holds Tarsk's entries, and
// {path} no longer does: remove or restore again." Before them, a
// connection whose files lie elsewhere (`cli_tool_connected_elsewhere_note`),
// then a file that does not read as its CLI reads it (a typo in a
// connected file, a comment in Claude Code's) while a slot is there or it
// holds the gateway's entries: "{path} does not read ({why}): {name} will
// not use it, and Quick Connect keeps its backup: mend the file." (without
// the backup when there is none). None otherwise, and when the files or
// slots cannot be read.
std::optional<std::string> cli_tool_half_removed_note(CliTool tool,
                                                      const std::vector<std::string>& gateway_urls);

// The contents of step 4, one per file of the tool in list order (`paths`
// only name files in messages; `slots` are the files' backup slots). The
// connect's are every file with the gateway's entries; the removal's are
// the files without them (none: no file). Errors are the inner texts of
// the wrapped messages.
Result<std::vector<FileBytes>> files_with_gateway(CliTool tool,
                                                  const std::vector<std::filesystem::path>& paths,
                                                  const std::vector<FileBytes>& files,
                                                  std::string_view base_url, std::string_view key,
                                                  const std::vector<std::string>& gateway_urls);
Result<std::vector<FileBytes>> files_without_gateway(
    CliTool tool, const std::vector<std::filesystem::path>& paths,
    const std::vector<FileBytes>& files, const std::vector<BackupSlot>& slots,
    const std::vector<std::string>& gateway_urls);

}  // namespace tarsk::core::cli_config
