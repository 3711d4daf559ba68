#include "core/pending_restore/replaced_home.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/result.hpp"
#include "base/sync/parallel_for.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "core/backup/backup_bundle.hpp"
#include "core/backup/local_backup_store.hpp"
#include "core/backup/restore_space.hpp"
#include "core/backup/zip_directory.hpp"
#include "core/file_store.hpp"
#include "core/path_vars.hpp"
#include "core/pending_restore/restore_database.hpp"
#include "core/pending_restore/restore_files.hpp"
#include "core/pending_restore/restore_limits.hpp"
#include "core/pending_restore/restore_outcome.hpp"
#include "core/pending_restore/restore_trees.hpp"
#include "core/pending_restore/staging.hpp"
#include "core/storage_paths.hpp"
#include "core/stored_file_paths.hpp"

namespace tarsk::core::pending_restore {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReplacedHomeTarget = "tarsk_core::pending_restore::apply";
constexpr std::string_view kFolderPrefix = ".replaced-home-";
constexpr std::string_view kTemporarySuffix = ".migrating";
// What a kept home names, one text a file beside its data.
constexpr const char* kBackupIdFile = "backup-id";
constexpr const char* kBackupFolderFile = "backup-folder";
constexpr const char* kCreatedAtFile = "created-at";
// The live folders whose replaced files come to the kept home with the
// replaced folder, after the commit (their count on the first line, then
// one a line); gone once they came.
constexpr const char* kAwaitedTreesFile = "awaited-folders";
// A kept home whose backup is written, holding only what that backup
// cannot (a link of the user's, a pipe): the backup's path. Never written
// again.
constexpr const char* kWrittenFile = "written";

CoreError not_kept(const CoreError& error) {
  return CoreError::gateway("The data this restore replaces could not be kept: " + error.message());
}

using LiveHome = LiveHomeRecords;

LiveHome read_live_home(const fs::path& database) {
  LiveHome live;
  auto conn = open_restore_database(database, true);
  if (!conn) return live;
  const auto setting = [&](std::string_view key) -> std::optional<std::string> {
    auto stored = read_stored_setting(*conn, key);
    if (!stored || !*stored) return std::nullopt;
    return stored_path_setting(**stored);
  };
  live.backup_dir = setting("backup_dir");
  live.documents_root_override = setting("documents_root_override");
  // Only the two columns (a home can hold many thousands of records).
  if (auto stmt =
          prepare_restore_statement(*conn, "SELECT storage_path, size_bytes FROM stored_files"))
    while (step_restore_statement(*stmt).value_or(RestoreStep::Done) == RestoreStep::Row) {
      const auto* path = sqlite3_column_text(stmt->handle(), 0);
      if (path == nullptr) continue;
      live.stored_paths.add(reinterpret_cast<const char*>(path),
                            static_cast<std::uint64_t>(std::max<sqlite3_int64>(
                                sqlite3_column_int64(stmt->handle(), 1), 0)));
    }
  live.stored_paths.sort();
  // The database file then holds everything (nothing else has it open).
  auto stmt = prepare_restore_statement(*conn, "PRAGMA wal_checkpoint(TRUNCATE)");
  if (stmt && step_restore_statement(*stmt).value_or(RestoreStep::Done) == RestoreStep::Row)
    live.checkpointed = sqlite3_column_int(stmt->handle(), 0) == 0;
  return live;
}

std::uint64_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// Links `source` at `target` (its folders made), or copies it where the
// file system cannot link. Io.
Result<void> link_into(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (restore_step("mkdir", target.parent_path()) != 0)
    return std::unexpected(step_failure("make the folder", target.parent_path(), errno));
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(step_failure("make the folder", target.parent_path(), ec));
  return pending_restore::link_or_copy(source, target);
}

// Every regular file under `folder`, linked under `target` at the same
// relative path (links themselves left out), each counted in `size` under
// `prefix` and its relative path.
Result<void> link_tree(const fs::path& folder, const fs::path& target, std::string_view prefix,
                       StoredBundleSize& size) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_regular_file(status)) continue;
    const fs::path relative = it->path().lexically_relative(folder);
    TRY(link_into(it->path(), target / relative));
    size.file(std::string(prefix) + "/" + relative.string(), size_of(target / relative));
  }
  if (ec) return std::unexpected(step_failure("list", folder, ec));
  return {};
}

// Whether the file holds the bytes the payload file was listed with.
bool holds(const fs::path& file, const PayloadFile& listed) {
  return size_of(file) == listed.size && sha256_file(file).value_or("") == listed.sha256;
}

// A short text the kept home holds beside its data.
std::optional<std::string> read_text(const fs::path& file) {
  if (!is_plain_file_at(file)) return std::nullopt;
  auto text = read_restore_record(file, kMaxKeptHomeTextBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The list of awaited folders as it is written.
std::string awaited_folders_text(const std::set<std::string>& folders) {
  std::string lines = std::to_string(folders.size()) + "\n";
  for (const auto& folder : folders) lines += folder + "\n";
  return lines;
}

// The folders such a list names: each line an absolute path ending with a
// line feed, after the first that counts them (an earlier build wrote no
// count). Validation when it is anything else, such as a list cut short.
Result<std::set<std::string>> parse_awaited_folders(std::string_view text) {
  const auto unexpected = [](std::string why) {
    return std::unexpected(CoreError::validation("the kept home's list of awaited folders " + why));
  };
  if (text.empty() || text.back() != '\n') return unexpected("is cut short");
  std::optional<std::size_t> count;
  std::set<std::string> folders;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    if (start == 0 && !line.starts_with('/')) {
      std::size_t counted = 0;
      const auto [rest, parsed] = std::from_chars(line.data(), line.data() + line.size(), counted);
      if (parsed != std::errc() || rest != line.data() + line.size() || line.empty())
        return unexpected("does not count its folders");
      count = counted;
    } else if (!line.starts_with('/')) {
      return unexpected("names a folder that is not an absolute path");
    } else {
      folders.emplace(line);
    }
    start = end + 1;
  }
  if (count && *count != folders.size()) return unexpected("is cut short");
  return folders;
}

void remove_folder(const fs::path& folder) { (void)remove_tree_if_present(folder); }

bool is_tree_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The files of `tree` that the live folder `folder` holds, counted into
// `size` as the bundle will hold them.
// The stored files the live database records there (`stored`, by their
// storage paths, which begin with the folder's `name`) count with the size
// their records give, as the program wrote them: a folder of images holds
// thousands, and a look at each costs a system call. Any other file's size
// is read, side by side. A recorded file changed behind the program's back
// only makes the room asked for the bundle a guess; a bundle that then
// finds no room stays as the kept home and is written at a later start.
void count_tree(const fs::path& folder, const TreeListing& tree, const StoredFileSizes& stored,
                const std::string& name, StoredBundleSize& size) {
  const std::string prefix = name + "/";
  std::vector<const std::string*> files;
  std::string key = prefix;
  const std::string entry_prefix = "documents/" + prefix;
  for (const auto& file : tree.files) {
    key.resize(prefix.size());
    key += file;
    if (const auto recorded = stored.find(key)) {
      size.file_in(entry_prefix, file, *recorded);
    } else {
      files.push_back(&file);
    }
  }
  if (files.empty()) return;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  constexpr std::size_t kSlice = 256;
  std::vector<std::int64_t> sizes(files.size(), -1);
  base::sync::parallel_for((files.size() + kSlice - 1) / kSlice, 4, [&](std::size_t slice) {
    const std::size_t end = std::min(files.size(), (slice + 1) * kSlice);
    for (std::size_t i = slice * kSlice; i < end; ++i) {
      struct stat st {};
      if (::fstatat(dir, files[i]->c_str(), &st, 0) == 0 && S_ISREG(st.st_mode))
        sizes[i] = static_cast<std::int64_t>(st.st_size);
    }
  });
  ::close(dir);
  for (std::size_t i = 0; i < files.size(); ++i)
    if (sizes[i] >= 0) size.file_in(entry_prefix, *files[i], static_cast<std::uint64_t>(sizes[i]));
}

// What of a kept home its backup cannot hold (see
// `check_backup_holds_kept_home`), relative to the kept home.
using Uncarried = std::vector<fs::path>;

// The kind of what is at `path` (S_IFREG, S_IFDIR…), 0 when nothing is;
// Io when it cannot be looked at (never taken for nothing there).
Result<mode_t> kind_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return st.st_mode & S_IFMT;
  if (errno == ENOENT) return mode_t{0};
  return std::unexpected(CoreError::io("look at " + path.string() + ": " + os_error_text(errno)));
}

// What the outcome's "kept" says of a kept home whose backup is not
// written yet (and no longer says once it is).
std::string not_written_note(const fs::path& folder) {
  return "the backup of the replaced home is not written yet: its kept home " + folder.string() +
         " stays for the next start";
}

// The outcome of the restore `restore_id` on record, changed by `change`
// (which says whether it changed it) and written again.
template <typename Change>
void change_outcome(const fs::path& home, const std::string& restore_id, Change change) {
  auto outcome = read_restore_outcome(home);
  if (!outcome || !outcome->applied || outcome->restore_id != restore_id) return;
  if (change(*outcome)) (void)write_restore_outcome(home, *outcome);
}

// The outcome on record names the backup of the home its restore replaced,
// where it could not say it before (the kept home's id could not be read),
// and no longer says that backup waits.
void note_backup_in_outcome(const fs::path& home, const std::string& restore_id,
                            const std::string& backup_id, const fs::path& folder) {
  change_outcome(home, restore_id, [&](RestoreOutcomeRecord& outcome) {
    bool changed = false;
    if (!outcome.before_restore_backup_id) {
      outcome.before_restore_backup_id = backup_id;
      changed = true;
    }
    if (outcome.kept) {
      const std::string note = not_written_note(folder);
      std::string& kept = *outcome.kept;
      for (const std::string& spelled : {"; " + note, note + "; ", note})
        if (const auto at = kept.find(spelled); at != std::string::npos) {
          kept.erase(at, spelled.size());
          changed = true;
          break;
        }
      if (kept.empty()) outcome.kept.reset();
    }
    return changed;
  });
}

// A kept home whose backup could not be written: the outcome says it stays.
void note_kept_home_in_outcome(const fs::path& home, const std::string& restore_id,
                               const fs::path& folder) {
  change_outcome(home, restore_id, [&](RestoreOutcomeRecord& outcome) {
    const std::string note = not_written_note(folder);
    if (outcome.kept && outcome.kept->find(note) != std::string::npos) return false;
    outcome.kept = outcome.kept ? *outcome.kept + "; " + note : note;
    return true;
  });
}

// Removes from a written kept home everything but what its backup cannot
// hold (its files are in the backup, read back), and marks it written; the
// entries that stay are logged.
void keep_only_uncarried(const fs::path& folder, const Uncarried& uncarried,
                         const fs::path& backup) {
  std::set<fs::path> keep;
  std::string named;
  for (const fs::path& entry : uncarried) {
    if (!named.empty()) named += ", ";
    named += (folder / entry).string();
    for (fs::path part = entry; !part.empty(); part = part.parent_path()) keep.insert(part);
  }
  const std::function<void(const fs::path&)> prune = [&](const fs::path& relative) {
    auto names = folder_entry_names(relative.empty() ? folder : folder / relative);
    if (!names) return;
    for (const std::string& name : *names) {
      const fs::path entry = relative / name;
      if (!keep.contains(entry)) {
        if (relative.empty() && name != "tarsk.db" && name != "master.key" && name != "documents" &&
            name != "workspace")
          continue;  // its texts
        (void)remove_tree_if_present(folder / entry);
      } else if (is_tree_at(folder / entry)) {
        prune(entry);
      }
    }
  };
  prune(fs::path());
  (void)write_new_file_synced(folder / kWrittenFile, backup.string());
  base::log::warn(kReplacedHomeTarget, "{}",
                  base::log::log_line("The backup of the data a restore replaced cannot hold "
                                      "these (links, pipes, names that are not UTF-8); they stay "
                                      "where they are",
                                      {{"path", named}, {"backup", backup.string()}}));
}

// The restore id of a kept home's folder name, when it is one.
std::optional<std::string> kept_restore_id(std::string_view name) {
  if (name.size() != kFolderPrefix.size() + 36 || !name.starts_with(kFolderPrefix))
    return std::nullopt;
  const std::string_view id = name.substr(kFolderPrefix.size());
  if (!is_new_uuid_text(id)) return std::nullopt;
  return std::string(id);
}

// The folders of `documents_root` the restore puts in place whole, by name.
using FoldersReplacedWhole = std::map<std::string, const RestoreTarget*, std::less<>>;

FoldersReplacedWhole folders_replaced_whole(const std::vector<RestoreTarget>& targets,
                                            const fs::path& documents_root) {
  FoldersReplacedWhole folders;
  const fs::path root = canonical_documents_root(documents_root);
  for (const auto& target : targets)
    if (target.tree && target.root && canonical_documents_root(*target.root) == root)
      folders.emplace(target.target.filename().string(), &target);
  return folders;
}

// The live folder, when the restore puts the folder of the stored file
// `stored` in place whole and replaces the file: the replaced folder then
// holds it.
const RestoreTarget* replaced_with_its_folder(const FoldersReplacedWhole& folders,
                                              std::string_view stored) {
  const std::size_t slash = stored.find('/');
  if (slash == std::string_view::npos) return nullptr;
  const auto found = folders.find(stored.substr(0, slash));
  if (found == folders.end() || !found->second->tree->files.contains(stored.substr(slash + 1)))
    return nullptr;
  return found->second;
}

fs::path kept_home_folder(const fs::path& home, std::string_view restore_id) {
  return home / (std::string(kFolderPrefix) + std::string(restore_id));
}

// Whether the home's staging folder may be that restore's: it is there,
// and its manifest names that restore or cannot be read.
bool staging_of(const fs::path& home, std::string_view restore_id) {
  const fs::path staging = home / ".pending-restore";
  if (!entry_exists(staging)) return false;
  auto manifest = read_pending_restore_manifest(staging);
  return !manifest || manifest->restore_id == restore_id;
}

}  // namespace

Result<std::optional<ReplacedHome>> keep_replaced_home(const fs::path& home,
                                                       const PendingRestoreManifest& manifest,
                                                       const std::vector<RestoreTarget>& targets,
                                                       const fs::path& default_documents_root,
                                                       RestoreFlushes* home_flush,
                                                       const LiveHomeRecords* read_before) {
  const fs::path database = home / "tarsk.db";
  if (!is_regular_file_at(database)) return std::optional<ReplacedHome>();
  std::optional<LiveHome> read_here;
  if (read_before == nullptr) read_here = read_live_home(database);
  const LiveHome& live = read_before != nullptr ? *read_before : *read_here;

  // The root in the one spelling the plan's targets have: reached through a
  // link or spelled with a trailing slash, it is still the folder the
  // restore replaces (another spelling would keep its stored files by links
  // beside the folder that brings them).
  fs::path documents_root = default_documents_root;
  if (live.documents_root_override && fs::path(*live.documents_root_override).is_absolute())
    documents_root = *live.documents_root_override;
  documents_root = canonical_documents_root(documents_root);
  PathFolders placeholders = current_path_folders();
  placeholders.documents_root = documents_root.string();
  const fs::path backup_folder = resolve_backup_dir(
      live.backup_dir ? std::optional(expand_path_vars(*live.backup_dir, placeholders))
                      : std::nullopt,
      home);

  const std::string name = std::string(kFolderPrefix) + manifest.restore_id;
  const fs::path folder = home / name;
  const fs::path building = home / (name + std::string(kTemporarySuffix));
  // An earlier attempt at this restore, stopped before it went through.
  remove_folder(folder);
  remove_folder(building);
  std::set<std::string> awaited;
  auto kept = [&]() -> Result<std::uint64_t> {
    if (backup_folder.native().size() > kMaxKeptHomeTextBytes)
      return std::unexpected(CoreError::validation("its backup folder's path is longer than " +
                                                   std::to_string(kMaxKeptHomeTextBytes) +
                                                   " bytes"));
    TRY(create_backup_dir(backup_folder));
    if (restore_step("mkdir", building) != 0 || ::mkdir(building.c_str(), 0700) != 0)
      return std::unexpected(step_failure("make the folder", building, errno));
    StoredBundleSize bytes;
    const fs::path kept_database = building / "tarsk.db";
    if (live.checkpointed) {
      TRY(link_into(database, kept_database));
    } else {
      // A WAL that would not fold in: a copy of what the database holds,
      // or the file as it stands when even that cannot be read.
      auto conn =
          base::sqlite::Connection::open(database, base::sqlite::Connection::Mode::ReadOnly);
      if (!conn || !vacuum_database_into(*conn, kept_database)) {
        // What a copy that failed part-way left is not the database.
        TRY(remove_file_if_present(kept_database));
        TRY(copy_file_synced(database, kept_database));
      }
    }
    bytes.file("tarsk.db", size_of(kept_database));
    // A folder put in place whole comes after the commit, holding what the
    // restore replaced in it (the user's other files stay live).
    const auto replaced_whole = folders_replaced_whole(targets, documents_root);
    // What the records give of the stored files in those folders: their
    // bytes, and how many of the restore's files they are.
    for (std::size_t i = 0; i < live.stored_paths.size(); ++i) {
      const std::string_view stored = live.stored_paths.path(i);
      // Its line in the media list, which names every stored file.
      bytes.media(stored, live.stored_paths.size_at(i));
      if (replaced_with_its_folder(replaced_whole, stored) != nullptr) continue;
      auto file = resolve_stored_file_path(documents_root, stored);
      if (!file || !is_regular_file_at(*file)) continue;  // left out, as a backup leaves it
      TRY(link_into(*file, building / "documents" / stored));
      bytes.file_in("documents/", stored, size_of(*file));
    }
    for (const auto& [name, tree] : replaced_whole) {
      if (!is_tree_at(tree->target)) continue;
      awaited.insert(tree->target.string());
      // Its stored files by the sizes their records give, any other looked at.
      count_tree(tree->target, *tree->tree, live.stored_paths, name, bytes);
    }
    // The documents root's own files the restore replaces.
    const std::optional<fs::path> planned_root =
        targets.empty() ? std::nullopt
                        : std::optional(canonical_documents_root(manifest.documents_root));
    for (const auto& target : targets) {
      if (target.tree || !target.root || *target.root != fs::path(manifest.documents_root) ||
          planned_root != documents_root || !is_plain_file_at(target.target))
        continue;
      const fs::path kept = building / "documents" / target.target.lexically_relative(*target.root);
      if (entry_exists(kept)) continue;  // a stored file, linked already
      TRY(link_into(target.target, kept));
      bytes.file("documents/" + target.target.lexically_relative(*target.root).string(),
                 size_of(target.target));
    }
    const auto brought_key =
        std::find_if(manifest.files.begin(), manifest.files.end(),
                     [](const PayloadFile& file) { return file.path == "master.key"; });
    const fs::path key = home / "master.key";
    if (brought_key != manifest.files.end() && is_regular_file_at(key) &&
        !holds(key, *brought_key)) {
      TRY(link_into(key, building / "master.key"));
      bytes.file("master.key", size_of(key));
    }
    const bool brings_workspace =
        std::any_of(manifest.files.begin(), manifest.files.end(),
                    [](const PayloadFile& file) { return file.path.starts_with("workspace/"); });
    std::error_code ec;
    if (brings_workspace && fs::is_directory(home / "workspace", ec)) {
      if (restore_step("mkdir", building / "workspace") != 0)
        return std::unexpected(step_failure("make the folder", building / "workspace", errno));
      fs::create_directories(building / "workspace", ec);
      TRY(link_tree(home / "workspace", building / "workspace", "workspace", bytes));
    }
    return bytes.bytes();
  }();
  if (!kept) {
    remove_folder(building);
    return std::unexpected(not_kept(kept.error()));
  }
  // The bundle is written later into the backup folder: it needs the room
  // of the data it holds (stored, not compressed).
  const std::string backup_id = new_uuid();
  auto published = [&]() -> Result<void> {
    TRY(require_restore_space(backup_folder, *kept + kRestoreSpareBytes));
    std::vector<const char*> texts;
    const auto text = [&](const char* name, std::string_view bytes) -> Result<void> {
      TRY(write_new_file(building / name, bytes));
      texts.push_back(name);
      return {};
    };
    TRY(text(kBackupIdFile, backup_id));
    TRY(text(kBackupFolderFile, backup_folder.string()));
    TRY(text(kCreatedAtFile, base::time::format_sqlite_utc(base::time::now_unix_seconds())));
    if (!awaited.empty()) {
      const std::string lines = awaited_folders_text(awaited);
      if (lines.size() > kMaxAwaitedFoldersBytes)
        return std::unexpected(
            CoreError::validation("the list of the " + std::to_string(awaited.size()) +
                                  " folders it awaits would be larger than " +
                                  std::to_string(kMaxAwaitedFoldersBytes) + " bytes"));
      TRY(text(kAwaitedTreesFile, lines));
    }
    if (home_flush == nullptr) {
      // Its texts and its folder reach the disk together, before its name.
      RestoreFlushes flushes;
      for (const char* name : texts) flushes.file(building / name);
      flushes.folder(building);
      TRY(flushes.run());
      TRY(rename_no_replace(building, folder));
      return sync_folder(home);
    }
    // Only a committed restore relies on the kept home: its texts, its
    // folder and its name reach the disk with what the commit waits for. A
    // stop before leaves at most a kept home that the next attempt makes
    // anew, or the failed restore's end removes.
    TRY(rename_no_replace(building, folder));
    for (const char* name : texts) home_flush->file(folder / name);
    home_flush->folder(folder);
    home_flush->folder(home);
    return {};
  }();
  if (!published) {
    remove_folder(building);
    remove_folder(folder);
    return std::unexpected(not_kept(published.error()));
  }
  return ReplacedHome{backup_id, folder};
}

void StoredFileSizes::add(std::string_view path, std::uint64_t size) {
  entries_.push_back({text_.size(), path.size(), size});
  text_.append(path);
}

void StoredFileSizes::sort() {
  const auto text = [this](const Entry& entry) {
    return std::string_view(text_).substr(entry.at, entry.length);
  };
  std::stable_sort(entries_.begin(), entries_.end(),
                   [&](const Entry& a, const Entry& b) { return text(a) < text(b); });
  entries_.erase(std::unique(entries_.begin(), entries_.end(),
                             [&](const Entry& a, const Entry& b) { return text(a) == text(b); }),
                 entries_.end());
}

std::optional<std::uint64_t> StoredFileSizes::find(std::string_view path) const {
  const auto found = std::lower_bound(
      entries_.begin(), entries_.end(), path, [this](const Entry& entry, std::string_view key) {
        return std::string_view(text_).substr(entry.at, entry.length) < key;
      });
  if (found == entries_.end() || std::string_view(text_).substr(found->at, found->length) != path)
    return std::nullopt;
  return found->size;
}

Result<std::vector<fs::path>> check_backup_holds_kept_home(const fs::path& folder,
                                                           const fs::path& bundle) {
  auto directory = read_zip_directory(bundle, std::numeric_limits<std::size_t>::max());
  if (!directory)
    return std::unexpected(CoreError::gateway(
        "its backup " + bundle.string() + " cannot be read back: " + directory.error().message()));
  std::map<std::string, std::uint64_t, std::less<>> held;
  for (const ZipDirectoryEntry& entry : *directory)
    if (!entry.is_directory()) held.emplace(entry.name, entry.size);
  std::vector<fs::path> uncarried;
  const auto look = [&](const fs::path& relative, const struct stat& st) -> Result<void> {
    const std::string name = relative.generic_string();
    if (!S_ISREG(st.st_mode) || !base::unicode::validate_utf8(name)) {
      uncarried.push_back(relative);
      return {};
    }
    const auto found = held.find(name);
    if (found == held.end())
      return std::unexpected(CoreError::gateway("its backup " + bundle.string() + " lacks " +
                                                (folder / relative).string()));
    if (found->second != static_cast<std::uint64_t>(st.st_size))
      return std::unexpected(CoreError::gateway("its backup " + bundle.string() + " holds " +
                                                std::to_string(found->second) + " bytes of " +
                                                (folder / relative).string() + ", which has " +
                                                std::to_string(st.st_size)));
    return {};
  };
  const std::function<Result<void>(const fs::path&)> walk =
      [&](const fs::path& relative) -> Result<void> {
    const fs::path at = folder / relative;
    const auto entries = TRY(folder_entry_names(at));
    for (const std::string& name : entries) {
      struct stat st {};
      if (::lstat((at / name).c_str(), &st) != 0)
        return std::unexpected(
            CoreError::io("look at " + (at / name).string() + ": " + os_error_text(errno)));
      if (S_ISDIR(st.st_mode)) {
        TRY(walk(relative / name));
      } else {
        TRY(look(relative / name, st));
      }
    }
    return {};
  };
  for (const char* name : {"tarsk.db", "master.key", "documents", "workspace"}) {
    struct stat st {};
    if (::lstat((folder / name).c_str(), &st) != 0) {
      if (errno == ENOENT && std::string_view(name) != "tarsk.db") continue;
      return std::unexpected(
          CoreError::io("look at " + (folder / name).string() + ": " + os_error_text(errno)));
    }
    if (S_ISDIR(st.st_mode) && name[0] != 't' && name[0] != 'm') {
      TRY(walk(name));
    } else {
      TRY(look(name, st));
    }
  }
  return uncarried;
}

LiveHomeRecords read_live_home_records(const fs::path& home) {
  return read_live_home(home / "tarsk.db");
}

KeptHomeForCleanUp kept_home_for_clean_up(const fs::path& home, std::string_view restore_id) {
  KeptHomeForCleanUp kept;
  kept.folder = kept_home_folder(home, restore_id);
  struct stat st {};
  if (::lstat(kept.folder.c_str(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT) return kept;
    kept.state = KeptHomeForCleanUp::State::Unknown;
    kept.problem = os_error_text(error);
    return kept;
  }
  if (!S_ISDIR(st.st_mode)) {
    kept.state = KeptHomeForCleanUp::State::Unknown;
    kept.problem = "it is not a folder";
    return kept;
  }
  kept.state = KeptHomeForCleanUp::State::Kept;
  const fs::path list = kept.folder / kAwaitedTreesFile;
  auto text = read_restore_record(list, kMaxAwaitedFoldersBytes);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory)
      kept.awaited = std::set<std::string>();
    else
      kept.awaited = std::unexpected(
          CoreError::gateway("the kept home's list of awaited folders cannot be read: " +
                             CoreError(text.error()).message()));
    return kept;
  }
  kept.awaited = parse_awaited_folders(*text);
  return kept;
}

fs::path kept_home_folder_path(const fs::path& home, std::string_view restore_id) {
  return kept_home_folder(home, restore_id);
}

void kept_home_trees_arrived(const fs::path& home, std::string_view restore_id) {
  const fs::path folder = kept_home_folder(home, restore_id);
  // Whatever stands at the list's name (one made unreadable too) goes.
  if (entry_exists(folder / kAwaitedTreesFile) &&
      remove_tree_if_present(folder / kAwaitedTreesFile))
    (void)sync_folder(folder);
}

Result<std::optional<std::string>> read_kept_replaced_home_backup_id(const fs::path& home,
                                                                     std::string_view restore_id) {
  const fs::path file = kept_home_folder(home, restore_id) / kBackupIdFile;
  if (TRY(kind_at(file)) == 0) return std::optional<std::string>();
  auto id = read_restore_record(file, kMaxKeptHomeTextBytes);
  if (!id)
    return std::unexpected(
        CoreError::io("read " + file.string() + ": " + CoreError(id.error()).message()));
  if (!is_new_uuid_text(*id))
    return std::unexpected(CoreError::validation(file.string() + " does not hold a backup id"));
  return std::optional<std::string>(std::move(*id));
}

std::optional<std::string> kept_replaced_home_backup_id(const fs::path& home,
                                                        std::string_view restore_id) {
  auto id =
      read_text(home / (std::string(kFolderPrefix) + std::string(restore_id)) / kBackupIdFile);
  if (!id || !is_new_uuid_text(*id)) return std::nullopt;
  return id;
}

std::optional<std::uint64_t> estimate_replaced_home_bytes(const fs::path& home,
                                                          base::sqlite::Connection& live,
                                                          const fs::path& documents_root) {
  const auto manifest = read_pending_restore_manifest(home / ".pending-restore");
  if (!manifest) return std::nullopt;
  StoredBundleSize bytes;
  bytes.file("tarsk.db", size_of(home / "tarsk.db") + size_of(home / "tarsk.db-wal"));
  std::set<std::string, std::less<>> stored;
  if (auto stmt =
          prepare_restore_statement(live, "SELECT storage_path, size_bytes FROM stored_files"))
    while (step_restore_statement(*stmt).value_or(RestoreStep::Done) == RestoreStep::Row) {
      const auto* path = sqlite3_column_text(stmt->handle(), 0);
      if (path == nullptr) continue;
      const auto size = static_cast<std::uint64_t>(
          std::max<sqlite3_int64>(sqlite3_column_int64(stmt->handle(), 1), 0));
      if (stored.emplace(reinterpret_cast<const char*>(path)).second) {
        bytes.file("documents/" + std::string(reinterpret_cast<const char*>(path)), size);
        bytes.media(reinterpret_cast<const char*>(path), size);
      }
    }
  bool brings_workspace = false;
  for (const PayloadFile& file : manifest->files) {
    if (file.path == "master.key") bytes.file("master.key", size_of(home / "master.key"));
    brings_workspace = brings_workspace || file.path.starts_with("workspace/");
    if (!file.path.starts_with("documents/")) continue;
    const std::string_view relative = std::string_view(file.path).substr(10);
    if (stored.contains(relative)) continue;
    struct stat st {};
    if (::lstat((documents_root / relative).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      bytes.file(file.path, static_cast<std::uint64_t>(st.st_size));
  }
  std::error_code ec;
  if (brings_workspace)
    for (fs::recursive_directory_iterator it(home / "workspace", ec), end; !ec && it != end;
         it.increment(ec))
      if (it->is_regular_file(ec) && !it->is_symlink(ec))
        bytes.file("workspace/" + it->path().lexically_relative(home / "workspace").string(),
                   size_of(it->path()));
  return bytes.bytes();
}

void discard_replaced_home(const ReplacedHome& kept) { remove_folder(kept.folder); }

void discard_replaced_home(const fs::path& home, std::string_view restore_id) {
  if (!is_new_uuid_text(restore_id)) return;
  remove_folder(kept_home_folder(home, restore_id));
}

std::vector<WrittenReplacedHome> write_kept_replaced_homes(const fs::path& home,
                                                           base::sqlite::Connection& live) {
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    auto restore_id = kept_restore_id(it->path().filename().string());
    std::error_code type_error;
    if (restore_id && it->symlink_status(type_error).type() == fs::file_type::directory)
      found.emplace_back(std::move(*restore_id), it->path());
  }
  std::vector<WrittenReplacedHome> written;
  for (const auto& [restore_id, folder] : found) {
    // Its replaced folders have not come yet, or its restore's clean-up has
    // not ended (a staging folder of it is left, or one that does not say
    // whose it is): a later start writes it.
    if (path_exists(folder / kAwaitedTreesFile) || staging_of(home, restore_id)) continue;
    // Written already: what stays is what its backup cannot hold.
    if (entry_exists(folder / kWrittenFile)) continue;
    Uncarried uncarried;
    auto done = [&]() -> Result<WrittenReplacedHome> {
      const auto backup_id = read_text(folder / kBackupIdFile);
      const auto backup_folder = read_text(folder / kBackupFolderFile);
      const auto created_at = read_text(folder / kCreatedAtFile);
      if (!backup_id || !is_new_uuid_text(*backup_id) || !backup_folder || backup_folder->empty() ||
          !created_at)
        return std::unexpected(CoreError::validation("the kept home does not say its backup"));
      ReplacedHomeBackup request;
      request.database = folder / "tarsk.db";
      request.folder = *backup_folder;
      request.documents_root = folder / "documents";
      // Every file kept, stored or not.
      if (TRY(kind_at(request.documents_root)) == S_IFDIR)
        request.documents_folder = request.documents_root;
      request.restore_id = restore_id;
      request.backup_id = *backup_id;
      request.created_at = *created_at;
      if (TRY(kind_at(folder / "master.key")) == S_IFREG)
        request.master_key_path = folder / "master.key";
      if (TRY(kind_at(folder / "workspace")) == S_IFDIR)
        request.workspace_folder = folder / "workspace";
      const BackupManifestRow row = TRY(write_replaced_home_backup(request));
      const fs::path file = request.folder / replaced_home_backup_file_name(restore_id);
      // Nothing of the kept home goes unless its backup, read back, holds it.
      uncarried = TRY(check_backup_holds_kept_home(folder, file));
      if (restore_step("write", "backup_manifests") != 0)
        return std::unexpected(step_failure("record the backup in", "backup_manifests", errno));
      TRY(record_backup_in_restored_database(live, row));
      return WrittenReplacedHome{row.id, file};
    }();
    if (!done) {
      base::log::error(
          kReplacedHomeTarget, "{}",
          base::log::log_line("The data a restore replaced could not be written as a "
                              "backup; it is kept for the next start",
                              {{"path", folder.string()}, {"error", done.error().display()}}));
      note_kept_home_in_outcome(home, restore_id, folder);
      continue;
    }
    note_backup_in_outcome(home, restore_id, done->backup_id, folder);
    if (!uncarried.empty()) {
      // Its backup holds everything else: that goes, these stay, and the
      // kept home is not written again.
      keep_only_uncarried(folder, uncarried, done->file);
    } else {
      // Renamed out of the way before it is deleted (start-up sweeps that
      // name): a stop part-way leaves no part of it for a later start to
      // write over the backup.
      const fs::path removing = folder.string() + std::string(kTemporarySuffix);
      remove_folder(removing);
      if (restore_step("rename", folder) != 0 || ::rename(folder.c_str(), removing.c_str()) != 0) {
        remove_folder(folder);
      } else if (sync_folder(home)) {
        remove_folder(removing);
      }
    }
    base::log::info(
        kReplacedHomeTarget, "{}",
        base::log::log_line("Kept the data a restore replaced as a backup",
                            {{"backup_id", done->backup_id}, {"path", done->file.string()}}));
    written.push_back(std::move(*done));
  }
  return written;
}

}  // namespace tarsk::core::pending_restore
