#pragma once

// A Kelivo backup, either a ZIP file or the folder it was extracted to:
// `chats.json` and `settings.json` at its root, stored files below it.
//
//   auto backup = TRY(read_kelivo_backup(path));
//   auto bytes = TRY(read_kelivo_backup_file(backup.source, "upload/a.png"));
//
// A folder backup never reaches outside its root: linked folders are not
// entered, a linked file whose target lies outside the root is not listed,
// and reading a path that resolves outside the root fails as a missing file.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/memory.hpp"
#include "core/error.hpp"
#include "core/repo/import/import_rules.hpp"
#include "core/repo/import/kelivo_chats.hpp"

namespace tarsk::core {

// An opened backup: the archive's entry names, or the folder's root.
struct KelivoSource {
  std::filesystem::path path;
  bool is_directory = false;
  std::set<std::string> entry_names;  // archive only
  std::set<std::string> links;        // those of them that are symbolic links
};

struct KelivoBackup {
  // Where it was read from, for its stored files.
  KelivoSource source;
  KelivoChats chats;
  // The whole settings.json, any JSON type; none when it could not be read.
  std::optional<base::json::JsonBox> settings;
  // Every file as a relative path with "/" separators.
  std::set<std::string> files;
  // At most "missing_settings".
  std::vector<ImportWarning> warnings;
  bool is_directory = false;
  // Room for the records and the rows made from them, grown at once on
  // the thread that read the backup (held until the backup goes).
  base::HeapReserve heap;
};

// Validation "Kelivo import requires a zip backup or an extracted backup
// directory containing chats.json" for a path that is neither a folder nor
// named *.zip; the opening, listing and document errors as their texts say.
Result<KelivoBackup> read_kelivo_backup(const std::filesystem::path& path);

// Io for a ZIP file that cannot be opened, Validation "Invalid Kelivo zip
// backup: {error}" for one that cannot be read.
Result<KelivoSource> open_kelivo_source(const std::filesystem::path& path, bool is_directory);

// The bytes of the file at the relative path ("\" read as "/"). Validation
// "Kelivo backup is missing {path}" when there is none; Validation "Failed
// to read Kelivo backup file {path}: {error}" for an unreadable folder file,
// Io for an unreadable archive entry.
Result<std::string> read_kelivo_backup_file(const KelivoSource& source, std::string_view relative);

}  // namespace tarsk::core
