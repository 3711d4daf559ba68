#include "core/repo/import/kelivo_backup.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <span>
#include <system_error>

#include "base/json/parse.hpp"
#include "base/json/pieces.hpp"
#include "base/result.hpp"
#include "core/repo/import/import_zip.hpp"

namespace tarsk::core {

namespace {

namespace fs = std::filesystem;

std::string backup_path_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Whether `inside` (canonical) lies in `root` (canonical).
bool lies_below(const fs::path& root, const fs::path& inside) {
  auto r = root.begin();
  auto i = inside.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == inside.end() || *r != *i) return false;
  }
  return true;
}

Result<std::set<std::string>> kelivo_folder_files(const fs::path& root) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) {
    return std::unexpected(CoreError::validation("Failed to read Kelivo backup directory " +
                                                 root.string() + ": " + ec.message()));
  }
  std::set<std::string> files;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(folder, ec);
    if (ec) {
      return std::unexpected(CoreError::validation("Failed to read Kelivo backup directory " +
                                                   folder.string() + ": " + ec.message()));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      std::error_code type_ec;
      const bool is_link = entry.is_symlink(type_ec);
      if (entry.is_directory(type_ec)) {
        // A linked folder may lead out of the backup or back into itself.
        if (!is_link) stack.push_back(entry.path());
        continue;
      }
      if (!entry.is_regular_file(type_ec)) continue;
      if (is_link) {
        std::error_code real_ec;
        const fs::path target = fs::canonical(entry.path(), real_ec);
        if (real_ec || !lies_below(real_root, target)) continue;
      }
      // Lexically: a linked file is listed under its own name.
      const fs::path relative = entry.path().lexically_relative(root);
      if (relative.empty()) {
        return std::unexpected(CoreError::validation(
            "Failed to resolve Kelivo backup relative path: " + entry.path().string() +
            " is not below " + root.string()));
      }
      std::string name = backup_path_slashes(relative.generic_string());
      if (!name.empty()) files.insert(std::move(name));
    }
    if (ec) {
      return std::unexpected(
          CoreError::validation("Failed to read Kelivo backup directory entry: " + ec.message()));
    }
  }
  return files;
}

Result<std::set<std::string>> kelivo_archive_files(const KelivoSource& source) {
  std::set<std::string> files;
  for (const std::string& stored : source.entry_names) {
    // A link is no file of the backup (as a linked file outside a folder
    // backup): an attachment it would give is missing.
    if (source.links.contains(stored)) continue;
    std::string name = backup_path_slashes(stored);
    if (!name.ends_with('/')) files.insert(std::move(name));
  }
  return files;
}

}  // namespace

Result<KelivoSource> open_kelivo_source(const fs::path& path, bool is_directory) {
  KelivoSource source{path, is_directory, {}, {}};
  if (is_directory) return source;
  auto entries = list_zip_entries(path);
  if (!entries) {
    const ZipError& error = entries.error();
    if (error.kind == ZipError::Kind::Io) return std::unexpected(CoreError::io(error.message));
    // The archive reader lists an encrypted entry as unreadable.
    const std::string_view prefix = error.message.starts_with("encrypted entry ")
                                        ? "Invalid Kelivo zip backup entry: "
                                        : "Invalid Kelivo zip backup: ";
    return std::unexpected(CoreError::validation(std::string(prefix) + error.message));
  }
  for (ZipEntry& entry : *entries) {
    if (entry.is_directory && !entry.name.ends_with('/')) entry.name += '/';
    if (entry.is_link) source.links.insert(entry.name);
    source.entry_names.insert(std::move(entry.name));
  }
  return source;
}

namespace {

CoreError kelivo_file_missing(const std::string& name) {
  return CoreError::validation("Kelivo backup is missing " + name);
}

CoreError kelivo_file_unreadable(const KelivoSource& source, const std::string& name,
                                 const CoreError& error) {
  if (!source.is_directory) return error;
  return CoreError::validation("Failed to read Kelivo backup file " + name + ": " +
                               error.message());
}

// The file at a folder backup's relative path, as the system names it.
Result<fs::path> kelivo_folder_file(const KelivoSource& source, const std::string& name) {
  std::error_code ec;
  const fs::path file = source.path / fs::path(name);
  if (!fs::is_regular_file(file, ec)) return std::unexpected(kelivo_file_missing(name));
  // Through "..", an absolute name or a link, a path can point outside the
  // backup: such a file is not part of it.
  const fs::path real_root = fs::canonical(source.path, ec);
  if (ec) return std::unexpected(kelivo_file_missing(name));
  const fs::path real_file = fs::canonical(file, ec);
  if (ec || !lies_below(real_root, real_file)) return std::unexpected(kelivo_file_missing(name));
  return real_file;
}

// A file of the backup opened for reading in pieces, of any size.
Result<ImportStream> open_kelivo_backup_file(const KelivoSource& source, const std::string& name) {
  if (!source.is_directory) {
    if (!source.entry_names.contains(name)) return std::unexpected(kelivo_file_missing(name));
    auto stream = open_zip_entry_stream(source.path, name, kNoImportLimit);
    if (stream) return std::move(*stream);
    if (stream.error().kind == ZipError::Kind::Missing)
      return std::unexpected(kelivo_file_missing(name));
    return std::unexpected(CoreError::io(stream.error().message));
  }
  const fs::path file = TRY(kelivo_folder_file(source, name));
  auto stream = open_import_file_stream(file, kNoImportLimit);
  if (!stream)
    return std::unexpected(kelivo_file_unreadable(source, name, stream.error().to_core_error()));
  return std::move(*stream);
}

}  // namespace

Result<std::string> read_kelivo_backup_file(const KelivoSource& source, std::string_view relative) {
  const std::string name = backup_path_slashes(relative);
  if (!source.is_directory) {
    if (!source.entry_names.contains(name)) return std::unexpected(kelivo_file_missing(name));
    auto bytes = read_zip_entry(source.path, name);
    if (!bytes) {
      if (bytes.error().kind == ZipError::Kind::Missing)
        return std::unexpected(kelivo_file_missing(name));
      return std::unexpected(CoreError::io(bytes.error().message));
    }
    return std::move(*bytes);
  }
  auto bytes = read_import_file(TRY(kelivo_folder_file(source, name)));
  if (!bytes) return std::unexpected(kelivo_file_unreadable(source, name, bytes.error()));
  return std::move(*bytes);
}

namespace {

// The heap the import thread fills from chats.json, its records and the
// rows converted from them: about one and a half times the document. Past
// a bound, the rest grows as it is used.
std::size_t heap_for_chats(std::size_t bytes) {
  constexpr std::size_t kLargest = std::size_t{96} << 20;
  return std::min(bytes / 2 * 3, kLargest);
}

// chats.json read a piece at a time, its records made as each element
// comes (decode_kelivo_chats_in_pieces), so that the file is never held
// whole and may be of any size; what that reading leaves to the strict
// reader is read whole (within the limit of a whole read) and decided
// there. The heap for the records is grown first (held by `heap`).
Result<KelivoChats> read_kelivo_chats(const KelivoSource& source, base::HeapReserve& heap) {
  const std::string name = "chats.json";
  ImportStream stream = TRY(open_kelivo_backup_file(source, name));
  heap = base::HeapReserve(heap_for_chats(stream.size().value_or(0)));
  std::optional<CoreError> failed;
  const base::json::TextSource text = [&](std::span<char> out) -> std::size_t {
    auto n = stream.read(out);
    if (n) return *n;
    failed = kelivo_file_unreadable(source, name, n.error().to_core_error());
    return 0;
  };
  std::optional<KelivoChats> chats;
  {
    base::json::JsonPieces pieces(text, kMaxQuickKelivoElementBytes);
    chats = decode_kelivo_chats_in_pieces(pieces);
  }
  if (failed) return std::unexpected(std::move(*failed));
  if (chats) return std::move(*chats);
  const std::string bytes = TRY(read_kelivo_backup_file(source, name));
  auto strict = decode_kelivo_chats(bytes, ImportReading::Quick, bytes.capacity());
  if (!strict)
    return std::unexpected(
        CoreError::validation("Invalid Kelivo chats.json: " + strict.error().message));
  return std::move(*strict);
}

}  // namespace

Result<KelivoBackup> read_kelivo_backup(const fs::path& path) {
  KelivoBackup backup;
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    backup.is_directory = true;
  } else if (!has_zip_extension(path)) {
    return std::unexpected(CoreError::validation(
        "Kelivo import requires a zip backup or an extracted backup directory containing "
        "chats.json"));
  }
  backup.source = TRY(open_kelivo_source(path, backup.is_directory));
  const KelivoSource& source = backup.source;
  backup.files =
      backup.is_directory ? TRY(kelivo_folder_files(path)) : TRY(kelivo_archive_files(source));

  // "Kelivo backup is missing chats.json", or why it could not be read (a
  // damaged entry, a link).
  backup.chats = TRY(read_kelivo_chats(source, backup.heap));
  const Result<std::string> settings_bytes = read_kelivo_backup_file(source, "settings.json");

  if (!settings_bytes) {
    backup.warnings.push_back(
        {"missing_settings",
         "Kelivo settings.json is missing; provider API keys cannot be imported.", std::nullopt});
  } else {
    auto settings = base::json::parse(*settings_bytes);
    if (!settings || settings_bytes->starts_with("\xEF\xBB\xBF")) {
      const std::string message =
          settings ? "expected value at line 1 column 1" : settings.error().message;
      return std::unexpected(CoreError::validation("Invalid Kelivo settings.json: " + message));
    }
    backup.settings = base::json::JsonBox(std::move(*settings));
  }
  return backup;
}

}  // namespace tarsk::core
