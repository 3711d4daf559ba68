/*
 * Turns a Cherry Studio backup on disk into a CherryBackupRead: the decoded tables plus the
 * warnings to show. read_cherry_backup picks the route by the kind of path: folder, zip or bare
 * data.json. A data.json is preferred on both the folder and the zip route; it is decoded in
 * pieces first, and read whole only when that decoding gives no result. Without one, the Local
 * Storage files are searched for the persisted state, which yields assistants but no
 * conversations. Failures travel up as CoreError, zip errors being translated on the way.
 */
#include "core/repo/import/cherry_backup.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <set>
#include <span>

#include "base/json/pieces.hpp"
#include "base/json/value.hpp"
#include "core/repo/import/cherry_local_storage.hpp"
#include "core/repo/import/import_zip.hpp"

namespace tarsk::core {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotRecognized =
    "Not a recognized Cherry Studio backup. Expected data.json or a full backup folder "
    "containing Local Storage/leveldb (from Settings → Backup).";
constexpr std::string_view kMissingDataJson =
    "Cherry Studio backup is missing data.json. Use Settings → Data Settings → Export Data, or "
    "a full backup zip that includes Local Storage.";
constexpr std::string_view kNoAssistants =
    "Could not read Cherry Studio assistants from full backup Local Storage. Try Settings → "
    "Data Settings → Export Data (data.json) instead.";

CoreError invalid_zip(std::string_view message) {
  return CoreError::validation("Invalid Cherry Studio zip backup: " + std::string(message));
}

// Only the Invalid kind gets the "Invalid Cherry Studio zip backup" wording; other kinds keep the
// core error they convert to.
CoreError zip_failure(const ZipError& error) {
  return error.kind == ZipError::Kind::Invalid ? invalid_zip(error.message) : error.to_core_error();
}

// Takes the contents of the Local Storage files, not their names. An empty list is allowed: it is
// then the search for the state that decides. A success carries the roles-only warning and leaves
// indexed_db as it was default-made.
Result<CherryBackupRead> read_full_backup_local_storage(const std::vector<std::string>& files) {
  auto state = find_cherry_persisted_state(files);
  if (!state) return std::unexpected(CoreError::validation(std::string(kNoAssistants)));
  CherryBackupRead read;
  read.backup.local_storage.emplace(std::string(kCherryPersistKey), std::move(*state));
  read.warnings.push_back(
      {"full_backup_roles_only",
       "Detected a Cherry Studio full backup (no data.json). Assistants will be imported as "
       "roles. Conversation history in IndexedDB is not imported yet — use Settings → Data "
       "Settings → Export Data for chats.",
       std::nullopt});
  return read;
}

// Declared early because the folder route needs it and the definition stands further down. Unnamed
// namespaces reopened in one source file are the same namespace, so the two match.
Result<CherryBackupRead> read_data_json_file(const fs::path& path);

Result<CherryBackupRead> read_cherry_folder(const fs::path& folder) {
  std::error_code ec;
  const fs::path data = folder / "data.json";
  // A data.json settles the route: if reading it fails, that error is returned and leveldb is not
  // tried.
  if (fs::is_regular_file(data, ec)) return read_data_json_file(data);
  const fs::path leveldb = folder / "Local Storage" / "leveldb";
  if (!fs::is_directory(leveldb, ec)) {
    return std::unexpected(CoreError::validation(std::string(kNotRecognized)));
  }
  std::vector<std::string> files;
  fs::directory_iterator it(leveldb, ec);
  if (ec) return std::unexpected(CoreError(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(CoreError(ec));
    const fs::directory_entry& entry = *it;
    // An entry whose type cannot be read is skipped. Its error has its own variable, so `ec`
    // speaks only for the walk through the folder.
    std::error_code type_error;
    if (!entry.is_regular_file(type_error)) continue;
    if (!is_cherry_local_storage_file(entry.path().filename().string())) continue;
    files.push_back(TRY(read_import_file(entry.path())));
  }
  // A failed increment makes the iterator equal to the end one, which leaves the loop before its
  // body can look at `ec`. Without this check a listing cut short would pass as complete.
  if (ec) return std::unexpected(CoreError(ec));
  return read_full_backup_local_storage(files);
}

Result<CherryBackupRead> read_data_json(ImportStream& stream,
                                        const std::function<Result<std::string>()>& read_whole);

Result<CherryBackupRead> read_cherry_zip(const fs::path& archive) {
  auto data = open_zip_entry_stream(archive, "data.json", kNoImportLimit);
  if (data) {
    // The stream may be partly consumed by the time this runs, so the entry is opened again by
    // name and read from its start.
    return read_data_json(*data, [&]() -> Result<std::string> {
      auto bytes = read_zip_entry(archive, "data.json");
      if (!bytes) return std::unexpected(zip_failure(bytes.error()));
      return std::move(*bytes);
    });
  }
  // Only an absent data.json leads on to the full backup search. A damaged or unreadable one is
  // reported here and not mistaken for a backup without it.
  if (data.error().kind != ZipError::Kind::Missing)
    return std::unexpected(zip_failure(data.error()));

  auto entries = list_zip_entries(archive);
  if (!entries) return std::unexpected(zip_failure(entries.error()));
  // Names written on Windows may separate with backslashes.
  const auto normalized = [](std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
  };
  const bool full_backup = std::any_of(entries->begin(), entries->end(), [&](const ZipEntry& e) {
    const std::string name = normalized(e.name);
    // A metadata.json at any depth is enough, even with no Local Storage entry: the archive then
    // goes on with no files and gets the kNoAssistants message if no state is found, instead of
    // kMissingDataJson.
    return name == "metadata.json" || name.ends_with("/metadata.json") ||
           name.find("Local Storage/") != std::string::npos;
  });
  if (!full_backup) return std::unexpected(CoreError::validation(std::string(kMissingDataJson)));

  std::vector<std::string> files;
  for (const ZipEntry& entry : *entries) {
    const std::string name = normalized(entry.name);
    if (entry.is_directory || entry.is_link || name.find("Local Storage/") == std::string::npos)
      continue;
    // The name contains "Local Storage/", so a slash is always found. For "backup/Local
    // Storage/leveldb/000003.log" the file name is "000003.log". The view points into `name`,
    // which lives until the end of this round.
    const std::size_t slash = name.rfind('/');
    const std::string_view file_name = std::string_view(name).substr(slash + 1);
    if (!is_cherry_local_storage_file(file_name)) continue;
    // Looked up by the stored name, not the normalized one, since the archive may know the entry
    // only with its backslashes.
    auto bytes = read_zip_entry(archive, entry.name);
    if (!bytes) return std::unexpected(zip_failure(bytes.error()));
    files.push_back(std::move(*bytes));
  }
  return read_full_backup_local_storage(files);
}

}  // namespace

namespace {

// The heap the reading of data.json fills at its peak, its records and
// what their making frees again: some three and a half times the document
// (48 MB for 13.6 MB), then reused by the rows of each batch. Past a bound,
// the rest grows as it is used.
std::size_t heap_for_document(std::size_t bytes) {
  constexpr std::size_t kLargest = std::size_t{192} << 20;
  // Dividing first keeps the product from overflowing for large sizes. 13.6 MB gives about 47.6
  // MB; from about 55 MiB on, the bound of 192 MiB applies.
  return std::min(bytes / 2 * 7, kLargest);
}

// The heap the records of data.json read in pieces fill: some three
// quarters of the document. Past a bound, the rest grows as it is used.
std::size_t heap_for_records(std::uint64_t bytes) {
  constexpr std::size_t kLargest = std::size_t{128} << 20;
  // The minimum is taken in 64 bits before the cast, so a narrower size_t cannot cut the value.
  // 100 MiB gives 75 MiB; the bound is reached near 171 MiB.
  return static_cast<std::size_t>(std::min<std::uint64_t>(bytes / 4 * 3, kLargest));
}

Result<CherryBackupRead> parse_data_json(std::string_view bytes, std::size_t room,
                                         base::FreedAside freeing) {
  auto backup = decode_cherry_data_json(bytes, ImportReading::Quick, room, &freeing);
  if (!backup) {
    return std::unexpected(
        CoreError::validation("Invalid Cherry Studio backup data.json: " + backup.error().message));
  }
  CherryBackupRead read;
  read.backup = std::move(*backup);
  read.freeing = std::move(freeing);
  // Must follow the move above: the tables are now in `read.backup`, and `backup` no longer holds
  // them.
  unsupported_block_warnings(read.backup.indexed_db, read.warnings);
  return read;
}

}  // namespace

Result<CherryBackupRead> parse_cherry_data_json(std::string_view bytes, std::size_t room) {
  return parse_data_json(bytes, room, {});
}

Result<CherryBackupRead> parse_cherry_data_json(std::string&& bytes) {
  // Reserved before parsing so that the decoding can draw on it, and handed to the result on
  // success because the records outlive this call.
  base::HeapReserve heap(heap_for_document(bytes.size()));
  base::FreedAside freeing;
  auto read = parse_data_json(bytes, bytes.capacity(), std::move(freeing));
  // The records own their text: nothing points into the bytes any more.
  if (read) {
    // Done only on success. After a failure there is no result to take the buffer, and it stays
    // with the caller's string.
    read->freeing.free(std::move(bytes));
    read->heap = std::move(heap);
  }
  return read;
}

namespace {

// data.json read a piece at a time, its records made as each element
// comes (decode_cherry_data_json_in_pieces), so that the document is never
// held whole; what that reading leaves to the strict reader is read whole
// (`read_whole`, within the limit of a whole read) and decided there.
Result<CherryBackupRead> read_data_json(ImportStream& stream,
                                        const std::function<Result<std::string>()>& read_whole) {
  CherryBackupRead read;
  // A stream that does not know its size counts as 0 bytes, so nothing is asked for in advance.
  read.heap = base::HeapReserve(heap_for_records(stream.size().value_or(0)));
  std::optional<ZipError> failed;
  const base::json::TextSource source = [&](std::span<char> out) -> std::size_t {
    auto n = stream.read(out);
    if (n) return *n;
    // The source can only return a count, and 0 reads as the end of the text. The error is kept
    // here so that a broken stream can be told from a finished one.
    failed = std::move(n).error();
    return 0;
  };
  std::optional<CherryBackup> backup;
  {
    base::json::JsonPieces text(source, kMaxQuickCherryElementBytes);
    backup = decode_cherry_data_json_in_pieces(text);
  }
  // Checked before `backup`: after a read error the decoder has seen a shortened text, so neither
  // its result nor its refusal means anything.
  if (failed) return std::unexpected(zip_failure(*failed));
  // The piece reader's scope has ended by now, so its buffer is not held beside the whole
  // document. This path adds the block warnings itself, which is why it returns before the call
  // below.
  if (!backup) return parse_cherry_data_json(TRY(read_whole()));
  read.backup = std::move(*backup);
  unsupported_block_warnings(read.backup.indexed_db, read.warnings);
  return read;
}

Result<CherryBackupRead> read_data_json_file(const fs::path& path) {
  auto stream = open_import_file_stream(path, kNoImportLimit);
  if (!stream) return std::unexpected(stream.error().to_core_error());
  return read_data_json(*stream, [&] { return read_import_file(path); });
}

}  // namespace

// The folder test comes first, so a folder named "backup.zip" is read as a folder. Whatever is
// neither folder nor zip is taken for a data.json, and a path that does not exist fails when it is
// opened there.
Result<CherryBackupRead> read_cherry_backup(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return read_cherry_folder(path);
  if (has_zip_extension(path)) return read_cherry_zip(path);
  return read_data_json_file(path);
}

void unsupported_block_warnings(const CherryIndexedDb& tables,
                                std::vector<ImportWarning>& warnings) {
  // An image or file block that names a listed file becomes the file's
  // attachment (a missing file is warned about as one).
  std::set<std::string_view> listed;
  // Ids and names share one set, so a block's id also matches a file's name. The views point into
  // `tables`, which must stay unchanged during the call.
  for (const CherryFile& file : tables.files) {
    listed.insert(file.id);
    listed.insert(file.name);
  }
  const auto names_a_file = [&](const CherryMessageBlock& block) {
    if ((block.type != "image" && block.type != "file") || !block.file) return false;
    return (block.file->id && listed.contains(*block.file->id)) ||
           (block.file->name && listed.contains(*block.file->name));
  };
  std::set<std::string_view> warned;
  for (const CherryMessageBlock& block : tables.message_blocks) {
    if (block.type == "main_text" || block.type == "thinking" || block.type == "error") continue;
    if (names_a_file(block)) continue;
    // One warning per type, carrying the id of the first block that needs it: three blocks of an
    // unsupported type give one. Attached images are passed over before this insert, otherwise
    // they would use up the warning of a later image that names no listed file.
    if (!warned.insert(block.type).second) continue;
    warnings.push_back(
        {"unsupported_block_type",
         "Cherry Studio block type '" + block.type + "' will be preserved as readable Markdown.",
         block.id});
  }
}

// An absent value and a JSON null both give nullopt, while an empty string stays an empty string.
// Strings come back without quotes; numbers, lists and objects come back as JSON text.
std::optional<std::string> block_content_text(const std::optional<base::json::JsonBox>& value) {
  if (!value || (*value)->is_null()) return std::nullopt;
  if ((*value)->is_string()) return (*value)->get<std::string>();
  return base::json::compact(**value);
}

}  // namespace tarsk::core
