/*
 * Brings chat history from other programs into the database and reports what happened as JSON. The
 * two backup imports share one template that prepares the provider snapshot, runs the import
 * passed to it, refreshes model metadata and then moves inline media; each supplies its own
 * options reader and a small lambda for its repository call. The ChatGPT import is a direct call
 * without options. The scans share another template, instantiated with the scan function.
 */
#include "app/commands/import/import_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/commands/providers/import_metadata.hpp"
#include "app/state/app_state.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/result.hpp"
#include "core/repo/import/chatgpt_export_import.hpp"
#include "core/repo/import/cherry_import.hpp"
#include "core/repo/import/import_file_journal.hpp"
#include "core/repo/import/import_media.hpp"
#include "core/repo/import/import_scans.hpp"
#include "core/repo/import/kelivo_import.hpp"
#include "core/repo/settings_store.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::app {
namespace {

// Needs neither options nor the metadata and media steps of the backup imports: one repository
// call, whose summary is the answer.
CommandResult import_chatgpt_export(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string path = TRY(ctx.string("path"));
  const auto root = TRY(core::documents_root());
  const auto summary = TRY(core::import_chatgpt_export_work(state->db, root, path));
  return core::import_summary_to_json(summary);
}

// Absent stays distinct from false while reading; the import call later treats both as false, so
// keys come over only on an explicit true.
struct ThirdPartyImportOptions {
  std::optional<bool> import_provider_keys;
};

constexpr auto kThirdPartyImportOptionsTable = base::json::record_table<ThirdPartyImportOptions>(
    "ThirdPartyImportOptions",
    {
        base::json::member<&ThirdPartyImportOptions::import_provider_keys, base::json::read_bool>(
            {"importProviderKeys"}),
    });

// The shared import takes its reader as a template argument, and a plain function can be one; this
// wraps the table for that purpose.
base::json::ReadResult<ThirdPartyImportOptions> read_import_options(const base::json::Json& value) {
  return kThirdPartyImportOptionsTable.read(value);
}

// A backup of another client imported with its provider keys or without:
// the providers the imported models may land on, the import, the imported
// models' metadata refreshed, and the inline media of the messages the
// import wrote moved into stored files, its failures read into the
// warnings.
template <auto ReadOptions, typename Import>
CommandResult import_third_party_backup(CommandContext& ctx, Import import) {
  auto state = TRY(ctx.app_state());
  const std::string path = TRY(ctx.string("path"));
  const ThirdPartyImportOptions options = TRY(ctx.read("options", ReadOptions));
  const auto root = TRY(core::documents_root());
  // Taken before the import and handed to the refresh after it, so the two steps must not be
  // swapped or merged.
  auto snapshot = find_import_target_providers(*state);
  if (!snapshot) return std::unexpected(CommandError(std::move(snapshot).error()));
  // Read before the import, which writes no settings.
  const core::AppSettings settings = core::load_settings_or_default(state->db);
  // The summary is not const because the media step below still adds to its warnings.
  auto summary = TRY(import(*state, root, path, options.import_provider_keys.value_or(false)));
  // The import has already returned at this point, so a failure here is answered in place of its
  // summary.
  if (auto refreshed = refresh_imported_model_metadata(*state, *snapshot, settings); !refreshed) {
    return std::unexpected(CommandError(std::move(refreshed).error()));
  }
  // A connection is taken just when there are messages with inline media. This has to come before
  // the summary is turned into JSON, or its warnings would be missing from the answer.
  if (!summary.inline_media_message_ids.empty()) {
    auto lease = TRY(state->db.acquire());
    core::import_media_into_warnings(*lease, root, summary.inline_media_message_ids,
                                     summary.warnings);
  }
  return core::import_summary_to_json(summary);
}

CommandResult import_kelivo_backup(CommandContext& ctx) {
  // The lambda fits the shared call shape to this repository function, which also wants the master
  // key and a journal directory derived from the app directory.
  return import_third_party_backup<read_import_options>(
      ctx, [](AppState& state, const auto& root, const std::string& path, bool keys) {
        return core::import_kelivo_backup(state.db, state.master_key, root,
                                          {path, keys, core::import_journal_dir(state.app_dir)});
      });
}

// Same members under another record name: an option added to the table above is accepted for both
// backups.
constexpr auto kCherryStudioImportOptionsTable =
    kThirdPartyImportOptionsTable.named("CherryStudioImportOptions");

base::json::ReadResult<ThirdPartyImportOptions> read_cherry_import_options(
    const base::json::Json& value) {
  return kCherryStudioImportOptionsTable.read(value);
}

// Differs from the Kelivo command in its options reader and in the repository function called; the
// steps around them are the same.
CommandResult import_cherry_studio_backup(CommandContext& ctx) {
  return import_third_party_backup<read_cherry_import_options>(
      ctx, [](AppState& state, const auto& root, const std::string& path, bool keys) {
        return core::import_cherry_studio_backup(
            state.db, state.master_key, root,
            {path, keys, core::import_journal_dir(state.app_dir)});
      });
}

// The three scans: the source read, the live database looked at, nothing
// written.
template <auto Scan>
CommandResult scan_import(CommandContext& ctx) {
  // Path and connection are obtained before Scan runs, so a bad argument or a failed acquire ends
  // the command without touching the source.
  auto state = TRY(ctx.app_state());
  const std::string path = TRY(ctx.string("path"));
  auto lease = TRY(state->db.acquire());
  const auto report = TRY(Scan(*lease, path));
  return core::scan_report_to_json(report);
}

}  // namespace

// Each scan_import<...> is a function of its own, fixed at compile time, so a further scan needs
// one line here and a function taking a connection and a path.
std::vector<CommandSpec> import_commands() {
  return {
      large_task_command("import_chatgpt_export", import_chatgpt_export),
      large_task_command("import_kelivo_backup", import_kelivo_backup),
      large_task_command("import_cherry_studio_backup", import_cherry_studio_backup),
      large_task_command("scan_chatgpt_import", scan_import<core::scan_chatgpt_import>),
      large_task_command("scan_kelivo_import", scan_import<core::scan_kelivo_import>),
      large_task_command("scan_cherry_studio_import", scan_import<core::scan_cherry_studio_import>),
  };
}

}  // namespace tarsk::app
