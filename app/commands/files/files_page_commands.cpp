/*
 * Lists stored files and backups as rows for the files page, and opens, reveals or cleans up a
 * single row. A listing gathers one category from the database, checks each path on disk, then
 * filters, sorts and converts the entries to JSON. Each entry's id joins its kind and record id
 * with "::", and cleanup splits that id again to choose the table to act on. Opening and revealing
 * take the path from the request and do not consult the database.
 */
#include "app/commands/files/files_page_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/commands/files/desktop_paths.hpp"
#include "app/state/app_state.hpp"
#include "base/unicode.hpp"
#include "core/backup/local_backup_store.hpp"
#include "core/repo/media/stored_file_force_removal.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;

// The kinds are sent as sourceKind and also begin every entry id. Building and parsing ids both
// rely on them, so a changed value makes cleanup refuse ids that the interface still holds.
constexpr std::string_view kAttachmentKind = "attachment";
constexpr std::string_view kBackupKind = "backup_manifest";

// One row of the page, whichever table it came from. source_kind and category are views, so they
// must refer to constants that outlive the entry, never to a temporary string.
struct FilesPageEntry {
  std::string id;
  std::optional<std::string> stored_file_id;
  std::string_view source_kind;
  std::string_view category;
  std::string display_name;
  std::string path;
  std::optional<std::string> storage_path;
  std::int64_t size_bytes = 0;
  std::string created_at;
  bool missing = false;
  std::optional<std::string> preview_url;
};

// An absent value becomes an explicit null, so every entry has the same keys.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json entry_json(const FilesPageEntry& entry) {
  Json json = Json::object();
  json["id"] = entry.id;
  json["storedFileId"] = optional_text(entry.stored_file_id);
  json["sourceKind"] = entry.source_kind;
  json["category"] = entry.category;
  json["displayName"] = entry.display_name;
  json["path"] = entry.path;
  json["storagePath"] = optional_text(entry.storage_path);
  json["sizeBytes"] = entry.size_bytes;
  json["createdAt"] = entry.created_at;
  json["missing"] = entry.missing;
  json["previewUrl"] = optional_text(entry.preview_url);
  return json;
}

// Takes the file by value and moves its strings out. The id has to be built before file.id is
// moved, and the path before storage_path is moved.
FilesPageEntry stored_file_entry(core::StoredFile file, std::string_view category,
                                 const fs::path& root) {
  FilesPageEntry entry;
  entry.id = std::string(kAttachmentKind) + "::" + file.id;
  entry.stored_file_id = std::move(file.id);
  entry.source_kind = kAttachmentKind;
  entry.category = category;
  entry.display_name = std::move(file.original_name);
  entry.path = absolute_attachment_path(file.storage_path, root);
  entry.storage_path = std::move(file.storage_path);
  entry.size_bytes = file.size_bytes;
  entry.created_at = std::move(file.created_at);
  entry.missing = !path_is_present(entry.path);
  if (category == core::kImagesBucket && !entry.missing) entry.preview_url = "file://" + entry.path;
  return entry;
}

FilesPageEntry backup_entry(core::BackupManifest backup) {
  FilesPageEntry entry;
  entry.id = std::string(kBackupKind) + "::" + backup.id;
  entry.source_kind = kBackupKind;
  entry.category = core::kBackupsBucket;
  // The version serves as the file ending: created_at "2026-01-03 00:00:00" with version "sqlite"
  // gives "backup-2026-01-03 00:00:00.sqlite". This must come before created_at is moved out
  // below.
  entry.display_name = "backup-" + backup.created_at + "." + backup.version;
  entry.path = backup.file_path.value_or("");
  entry.size_bytes = backup.file_size;
  entry.created_at = std::move(backup.created_at);
  // A manifest without a path is missing by definition, so the disk is not asked about an empty
  // path.
  entry.missing = entry.path.empty() || !path_is_present(entry.path);
  return entry;
}

// Loads the entries of one category, and fails for a name that matches none of the three buckets
// exactly.
ArgResult<std::vector<FilesPageEntry>> gather(AppState& state, const std::string& category) {
  const bool images = category == core::kImagesBucket;
  const bool files = category == core::kFilesBucket;
  std::vector<FilesPageEntry> entries;
  if (images || files) {
    std::vector<core::StoredFile> stored;
    {
      // The inner block ends the connection's scope before the loop below, which touches the disk
      // once per file.
      auto conn = TRY(state.db.acquire());
      stored = TRY(core::list_stored_files(*conn));
    }
    const fs::path root = TRY(core::documents_root());
    // images is false when the files category was asked for, so the one comparison serves both: a
    // stored file appears under images or under files, never under both.
    for (core::StoredFile& file : stored) {
      // Exact bytes: "IMAGE/PNG" is not an image here.
      if (file.mime_type.starts_with("image/") != images) continue;
      entries.push_back(stored_file_entry(std::move(file),
                                          images ? core::kImagesBucket : core::kFilesBucket, root));
    }
  } else if (category == core::kBackupsBucket) {
    std::vector<core::BackupManifest> backups;
    {
      auto conn = TRY(state.db.acquire());
      backups = TRY(core::list_backup_manifests(*conn));
    }
    for (core::BackupManifest& backup : backups) entries.push_back(backup_entry(std::move(backup)));
  } else {
    return std::unexpected(CommandError("Unknown category: " + category));
  }
  return entries;
}

void filter_by_name(std::vector<FilesPageEntry>& entries,
                    const std::optional<std::string>& search) {
  if (!search || search->empty()) return;
  // Both sides are lowercased, so "ALPHA" finds "alphabet.txt". The text may match anywhere in the
  // name, and spaces in it count.
  const std::string needle = base::unicode::unicode_lower(*search);
  std::erase_if(entries, [&](const FilesPageEntry& entry) {
    return base::unicode::unicode_lower(entry.display_name).find(needle) == std::string::npos;
  });
}

// Stable, so that equal entries keep the gathered order (newest first).
void sort_entries(std::vector<FilesPageEntry>& entries, const std::optional<std::string>& key) {
  // An absent key equals neither name, so it ends in the last branch, as does an unknown key:
  // newest first.
  if (key == "name") {
    // std::string compares as unsigned bytes: a prefix first, 'Z' before 'a'.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.display_name < b.display_name; });
  } else if (key == "size") {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.size_bytes > b.size_bytes; });
  } else {
    // Timestamps are compared as text. That gives time order as long as they share one fixed-width
    // form, as "2026-01-05 00:00:00" and "2026-01-04 00:00:00" do.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  }
}

CommandResult list_files_page_entries(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string category = TRY(ctx.string("category"));
  const std::optional<std::string> search = TRY(ctx.optional_string("search"));
  const std::optional<std::string> sort_key = TRY(ctx.optional_string("sortKey"));
  std::vector<FilesPageEntry> entries = TRY(gather(*state, category));
  filter_by_name(entries, search);
  sort_entries(entries, sort_key);
  Json list = Json::array();
  for (const FilesPageEntry& entry : entries) list.push_back(entry_json(entry));
  return list;
}

// Turns a path or removal outcome into a command result: null on success, otherwise the error text
// unchanged.
CommandResult page_done(const std::expected<void, std::string>& outcome) {
  if (!outcome) return std::unexpected(CommandError(outcome.error()));
  return Json();
}

CommandResult open_files_page_entry(CommandContext& ctx) {
  const std::string path = TRY(ctx.string("path"));
  // Checking first gives an empty or missing path its own message; open_on_desktop would pass such
  // a path on to the opener.
  if (auto present = check_path_present(path); !present) return page_done(present);
  return page_done(open_on_desktop(fs::path(path)));
}

CommandResult reveal_files_page_entry(CommandContext& ctx) {
  const std::string path = TRY(ctx.string("path"));
  if (auto present = check_path_present(path); !present) return page_done(present);
  return page_done(reveal_on_desktop(fs::path(path)));
}

// Parses the entry id before touching the database, so a malformed id costs no connection.
CommandResult cleanup_missing_files_page_entry(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string entry_id = TRY(ctx.string("entryId"));
  // The first separator ends the kind, and later ones belong to the record id: "attachment::a::b"
  // gives kind "attachment" and id "a::b".
  const auto separator = entry_id.find("::");
  if (separator == std::string::npos) {
    return std::unexpected(CommandError("Invalid entry_id (missing '::'): " + entry_id));
  }
  const std::string kind = entry_id.substr(0, separator);
  const std::string record_id = entry_id.substr(separator + 2);
  if (record_id.empty()) {
    return std::unexpected(CommandError("Invalid entry_id (empty record id): " + entry_id));
  }
  // No presence test is made here for a backup, so an entry whose file still exists can be deleted
  // too.
  if (kind == kBackupKind) {
    auto conn = TRY(state->db.acquire());
    TRY(core::delete_backup_entry(*conn, record_id));
    return Json();
  }
  if (kind == kAttachmentKind) {
    // The removal needs the root to find the file on disk, because it refuses while the file is
    // still present.
    const fs::path root = TRY(core::documents_root());
    auto conn = TRY(state->db.acquire());
    return page_done(core::force_remove_stored_file_record(*conn, root, record_id));
  }
  return std::unexpected(CommandError("Unknown source_kind: " + kind));
}

}  // namespace

// These names and the argument keys read above are what the interface calls with, so renaming one
// breaks its callers.
std::vector<CommandSpec> files_page_commands() {
  return {
      task_command("list_files_page_entries", list_files_page_entries),
      task_command("open_files_page_entry", open_files_page_entry),
      task_command("reveal_files_page_entry", reveal_files_page_entry),
      task_command("cleanup_missing_files_page_entry", cleanup_missing_files_page_entry),
  };
}

}  // namespace tarsk::app
