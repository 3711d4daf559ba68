#include "core/pending_restore/restore_trees.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/result.hpp"
#include "core/pending_restore/restore_files.hpp"

namespace tarsk::core::pending_restore {
namespace {

namespace fs = std::filesystem;

CoreError tree_error(int error) {
  return CoreError(std::error_code(error, std::generic_category()));
}

// A folder's entries, "." and ".." left out.
Result<std::vector<std::pair<std::string, unsigned char>>> folder_entries(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(tree_error(errno));
  std::vector<std::pair<std::string, unsigned char>> entries;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.emplace_back(std::string(name), entry->d_type);
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return std::unexpected(tree_error(error));
  return entries;
}

bool is_tree_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry's type as lstat has it, where the folder listing did not say.
unsigned char entry_type(const fs::path& path, unsigned char listed) {
  if (listed != DT_UNKNOWN) return listed;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  if (S_ISREG(st.st_mode)) return DT_REG;
  return DT_UNKNOWN;
}

// Looks at each entry as the folder lists it, with one path of text
// reused for all of them: a folder of images holds thousands.
Result<void> walk_unlisted(const fs::path& tree, const std::string& relative,
                           const TreeListing& listing, bool strict,
                           std::vector<std::string>& found) {
  const fs::path folder = relative.empty() ? tree : tree / relative;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(tree_error(errno));
  const auto closed = [dir](Result<void> outcome) {
    ::closedir(dir);
    return outcome;
  };
  std::string path = relative;
  if (!path.empty()) path += '/';
  const std::size_t names_at = path.size();
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    const unsigned char listed_type = entry->d_type;
    if (name == "." || name == "..") {
      errno = 0;
      continue;
    }
    path.resize(names_at);
    path += name;
    if (listing.files.contains(path)) {
      // The type the folder listed, and a look at the entry only where it
      // listed none.
      if (strict && (listed_type == DT_DIR ||
                     (listed_type == DT_UNKNOWN && entry_type(tree / path, listed_type) == DT_DIR)))
        return closed(std::unexpected(
            CoreError::validation("Restore target is not a file: " + (tree / path).string())));
    } else if (!listing.folders.contains(path)) {
      found.push_back(path);
    } else if (const unsigned char type = entry_type(tree / path, listed_type); type == DT_DIR) {
      if (auto walked = walk_unlisted(tree, path, listing, strict, found); !walked)
        return closed(std::move(walked));
    } else if (strict) {
      return closed(std::unexpected(CoreError::validation(
          (type == DT_LNK ? "Pending restore target traverses a symlink: "
                          : "Pending restore target parent is not a directory: ") +
          (tree / path).string())));
    }
    errno = 0;
  }
  if (errno != 0) return closed(std::unexpected(tree_error(errno)));
  return closed({});
}

// Renames `from` to `to` when nothing is at `to`; errno as the rename left
// it otherwise.
bool rename_if_free(const fs::path& from, const fs::path& to) {
  restore_step("rename", from);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: nothing else runs in the restore's
  // folders, so a look first is as good.
  if (entry_exists(to)) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Copies the file `source` to `destination` through a temporary name beside
// it, renamed over `destination` once whole; a file already there of the
// source's size is such a copy, made before a stop.
Result<void> copy_file_whole(const fs::path& source, const fs::path& destination) {
  struct stat from {
  }, to{};
  if (::stat(source.c_str(), &from) != 0) return std::unexpected(tree_error(errno));
  if (::lstat(destination.c_str(), &to) == 0 && S_ISREG(to.st_mode) && to.st_size == from.st_size)
    return {};
  const fs::path temporary =
      destination.parent_path() / ("." + destination.filename().string() + ".tarsk-restore-copy");
  TRY(remove_file_if_present(temporary));
  TRY(copy_file_synced(source, temporary));
  restore_step("rename", temporary);
  if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    const int error = errno;
    (void)remove_file_if_present(temporary);
    return std::unexpected(tree_error(error));
  }
  return {};
}

// The link `source` made again at `destination` (one there already is
// taken as made before a stop).
Result<void> copy_link(const fs::path& source, const fs::path& destination) {
  if (entry_exists(destination)) return {};
  std::error_code ec;
  const fs::path target = fs::read_symlink(source, ec);
  if (ec) return std::unexpected(CoreError(ec));
  restore_step("link", destination);
  if (::symlink(target.c_str(), destination.c_str()) != 0)
    return std::unexpected(tree_error(errno));
  return {};
}

}  // namespace

TreeListing tree_listing(std::vector<std::string> files) {
  TreeListing listing;
  listing.files.reserve(files.size());
  for (auto& file : files) {
    for (std::size_t slash = file.find('/'); slash != std::string::npos;
         slash = file.find('/', slash + 1))
      if (!listing.folders.contains(std::string_view(file).substr(0, slash)))
        listing.folders.insert(file.substr(0, slash));
    listing.files.insert(std::move(file));
  }
  return listing;
}

Result<std::vector<std::string>> unlisted_tree_entries(const fs::path& tree,
                                                       const TreeListing& listing, bool strict) {
  std::vector<std::string> found;
  if (!entry_exists(tree)) return found;
  TRY(walk_unlisted(tree, "", listing, strict, found));
  return found;
}

Result<void> copy_tree_synced(const fs::path& source, const fs::path& destination) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return std::unexpected(tree_error(errno));
  if (!S_ISDIR(st.st_mode)) return copy_file_whole(source, destination);
  if (!entry_exists(destination)) {
    restore_step("mkdir", destination);
    // Its owner may always write into it: the copy is the program's to
    // remove.
    if (::mkdir(destination.c_str(), (st.st_mode & 0777) | S_IRWXU) != 0)
      return std::unexpected(tree_error(errno));
    TRY(sync_folder(destination.parent_path()));
  } else if (!is_tree_folder(destination)) {
    return std::unexpected(tree_error(EEXIST));
  }
  const auto entries = TRY(folder_entries(source));
  for (const auto& [name, listed_type] : entries) {
    const unsigned char type = entry_type(source / name, listed_type);
    if (type == DT_DIR) {
      TRY(copy_tree_synced(source / name, destination / name));
    } else if (type == DT_REG) {
      TRY(copy_file_whole(source / name, destination / name));
    } else if (type == DT_LNK) {
      TRY(copy_link(source / name, destination / name));
    }
  }
  return sync_folder(destination);
}

Result<void> place_tree(const fs::path& source, const fs::path& destination) {
  if (rename_if_free(source, destination)) return {};
  const int error = errno;
  if (error != EXDEV) return std::unexpected(tree_error(error));
  if (entry_exists(destination)) return std::unexpected(tree_error(EEXIST));
  auto copied = copy_tree_synced(source, destination);
  if (!copied) (void)remove_tree_if_present(destination);
  return copied;
}

Result<void> withdraw_tree(const fs::path& source, const fs::path& placed) {
  if (!entry_exists(placed)) return {};
  if (!entry_exists(source)) {
    restore_step("rename", placed);
    if (::rename(placed.c_str(), source.c_str()) == 0) return {};
    if (errno != EACCES) return std::unexpected(tree_error(errno));
    // A restored folder that took a read-only folder's permissions: the
    // payload's again, the program's to write into.
    TRY(open_tree(placed));
    restore_step("rename", placed);
    if (::rename(placed.c_str(), source.c_str()) != 0) return std::unexpected(tree_error(errno));
    return {};
  }
  return remove_tree_if_present(placed);
}

Result<void> move_tree_into(const fs::path& source, const fs::path& destination,
                            RestoreFlushes* flushes) {
  bool moved = rename_if_free(source, destination);
  if (!moved && errno == EACCES) {
    // A read-only folder (the program's once it moves): opened first.
    TRY(open_tree(source));
    moved = rename_if_free(source, destination);
  }
  if (moved && flushes != nullptr) {
    flushes->folder(source.parent_path());
    flushes->folder(destination.parent_path());
    return {};
  }
  if (moved) {
    TRY(sync_folder(source.parent_path()));
    return sync_folder(destination.parent_path());
  }
  const int error = errno;
  if (error == EXDEV) {
    // Another volume: copied whole (or, after a stop, what is not there
    // yet), flushed, and only then removed here.
    TRY(copy_tree_synced(source, destination));
    TRY(sync_folder(destination.parent_path()));
    TRY(remove_tree_if_present(source));
    return sync_folder(source.parent_path());
  }
  if (error != EEXIST && error != ENOTEMPTY) return std::unexpected(tree_error(error));
  if (is_tree_folder(source) && is_tree_folder(destination)) {
    // Emptied entry by entry: the program's to write into.
    TRY(open_tree(source));
    const auto entries = TRY(folder_entries(source));
    for (const auto& entry : entries)
      TRY(move_tree_into(source / entry.first, destination / entry.first));
    restore_step("rmdir", source);
    if (::rmdir(source.c_str()) != 0) return std::unexpected(tree_error(errno));
    return sync_folder(source.parent_path());
  }
  // A file where one is: the one moved replaces it.
  if (!is_tree_folder(source) && !is_tree_folder(destination)) {
    restore_step("rename", source);
    if (::rename(source.c_str(), destination.c_str()) != 0)
      return std::unexpected(tree_error(errno));
    TRY(sync_folder(source.parent_path()));
    return sync_folder(destination.parent_path());
  }
  return std::unexpected(tree_error(EEXIST));
}

Result<void> remove_tree_if_present(const fs::path& path) {
  std::error_code ec;
  if (entry_exists(path)) restore_step("remove", path);
  fs::remove_all(path, ec);
  if (ec == std::errc::permission_denied) {
    TRY(open_tree(path));
    ec.clear();
    fs::remove_all(path, ec);
  }
  if (ec) return std::unexpected(CoreError(ec));
  return {};
}

Result<void> OpenedFolders::open(const fs::path& folder) {
  for (const auto& [path, mode] : opened_)
    if (path == folder) return {};
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(tree_error(errno));
  if (!S_ISDIR(st.st_mode) || (st.st_mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR)) return {};
  restore_step("chmod", folder);
  if (::chmod(folder.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0)
    return std::unexpected(tree_error(errno));
  opened_.emplace_back(folder, st.st_mode & 07777);
  return {};
}

Result<void> OpenedFolders::close() {
  Result<void> closed;
  for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) {
    restore_step("chmod", it->first);
    if (::chmod(it->first.c_str(), static_cast<mode_t>(it->second)) != 0 && closed)
      closed = std::unexpected(tree_error(errno));
  }
  opened_.clear();
  return closed;
}

void OpenedFolders::moved(const fs::path& from, const fs::path& to) {
  for (auto& [path, mode] : opened_)
    if (path == from) path = to;
}

Result<void> rename_no_replace_opening(const fs::path& from, const fs::path& to,
                                       OpenedFolders& opened) {
  auto renamed = rename_no_replace(from, to);
  if (renamed || renamed.error() != CoreError(tree_error(EACCES))) return renamed;
  TRY(opened.open(from.parent_path()));
  TRY(opened.open(to.parent_path()));
  if (is_tree_folder(from) && from.parent_path() != to.parent_path()) TRY(opened.open(from));
  TRY(rename_no_replace(from, to));
  opened.moved(from, to);
  return {};
}

Result<void> open_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if ((st.st_mode & S_IRWXU) != S_IRWXU) {
    restore_step("chmod", path);
    if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0)
      return std::unexpected(tree_error(errno));
  }
  const auto entries = TRY(folder_entries(path));
  for (const auto& [name, listed_type] : entries)
    if (entry_type(path / name, listed_type) == DT_DIR) TRY(open_tree(path / name));
  return {};
}

}  // namespace tarsk::core::pending_restore
