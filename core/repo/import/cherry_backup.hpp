#pragma once

// A Cherry Studio backup as the scan and the import read it: a data export
// (`data.json` alone, at the root of a zip, or in a folder) or a full
// backup (a folder or zip whose `Local Storage` files hold the persisted
// application state), recognised by the path's form.
//
//   auto read = TRY(read_cherry_backup(path));
//   for (const CherryTopic& topic : read.backup.indexed_db.topics) ...
//
// A full backup gives only the persisted state: its conversations are in
// IndexedDB, which is not read, and a warning says so.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory.hpp"
#include "core/error.hpp"
#include "core/repo/import/cherry_data.hpp"
#include "core/repo/import/import_rules.hpp"

namespace tarsk::core {

struct CherryBackupRead {
  CherryBackup backup;
  std::vector<ImportWarning> warnings;
  // The parser and the bytes of data.json, being freed (joined when the
  // read goes).
  base::FreedAside freeing;
  // Room for the records and the rows made from them, grown at once on
  // the thread that read the backup (held until the read goes).
  base::HeapReserve heap;
};

// Validation errors:
//   "Not a recognized Cherry Studio backup. Expected data.json or a full
//     backup folder containing Local Storage/leveldb (from Settings → Backup)."
//   "Invalid Cherry Studio backup data.json: {reader's text}"
//   "Invalid Cherry Studio zip backup: {archive's text}"
//   "Cherry Studio backup is missing data.json. Use Settings → Data
//     Settings → Export Data, or a full backup zip that includes Local Storage."
//   "Could not read Cherry Studio assistants from full backup Local Storage.
//     Try Settings → Data Settings → Export Data (data.json) instead."
// Io for a path, folder, file or entry that cannot be read (an entry whose
// checksum does not match, a file past the import size limit).
Result<CherryBackupRead> read_cherry_backup(const std::filesystem::path& path);

// The bytes of data.json as a data export, with its block warnings;
// `room` as decode_cherry_data_json takes it.
Result<CherryBackupRead> parse_cherry_data_json(std::string_view bytes, std::size_t room = 0);
// The same, the parser and then `bytes` freed on threads of the read's own.
Result<CherryBackupRead> parse_cherry_data_json(std::string&& bytes);

// One "unsupported_block_type" warning per distinct block kind other than
// main_text, thinking and error, naming its first block; an image or file
// block whose file is listed in the files table (by its id or name) is the
// file's attachment and draws none.
void unsupported_block_warnings(const CherryIndexedDb& tables,
                                std::vector<ImportWarning>& warnings);

// A block's content as text: none for absent or null, a string as it is,
// anything else as its compact JSON text.
std::optional<std::string> block_content_text(const std::optional<base::json::JsonBox>& value);

}  // namespace tarsk::core
