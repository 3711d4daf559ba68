#include "core/pending_restore/restore_trees.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "base/result.hpp"
#include "core/backup/file_stamps.hpp"
#include "core/pending_restore/restore_files.hpp"

namespace tarsk::core::pending_restore {
namespace {

namespace fs = std::filesystem;

// A folder's entries, "." and ".." left out.
Result<std::vector<std::pair<std::string, unsigned char>>> folder_entries(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(step_failure("list", folder, errno));
  std::vector<std::pair<std::string, unsigned char>> entries;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.emplace_back(std::string(name), entry->d_type);
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return std::unexpected(step_failure("list", folder, error));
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
  if (dir == nullptr) return std::unexpected(step_failure("list", folder, errno));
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
  if (errno != 0) return closed(std::unexpected(step_failure("list", folder, errno)));
  return closed({});
}

// Whether the two files hold the same bytes (false where either cannot be
// read whole).
bool same_bytes(const fs::path& a, const fs::path& b) {
  const int left = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  if (left < 0) return false;
  const int right = ::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (right < 0) {
    ::close(left);
    return false;
  }
  // Reads up to `size` bytes, short only at the end of the file.
  const auto fill = [](int fd, char* into, std::size_t size) -> ssize_t {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd, into + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
  };
  std::vector<char> one(64 * 1024), two(64 * 1024);
  bool same = true;
  for (;;) {
    const ssize_t n = fill(left, one.data(), one.size());
    const ssize_t m = fill(right, two.data(), two.size());
    if (n < 0 || n != m || std::memcmp(one.data(), two.data(), static_cast<std::size_t>(n)) != 0) {
      same = false;
      break;
    }
    if (n == 0) break;
  }
  ::close(left);
  ::close(right);
  return same;
}

// Copies the file `source` to `destination` through a temporary name beside
// it, renamed over `destination` once whole; a file already there with the
// source's bytes is such a copy, made before a stop (one of other bytes is
// replaced).
Result<void> copy_file_whole(const fs::path& source, const fs::path& destination) {
  struct stat from {
  }, to{};
  if (::stat(source.c_str(), &from) != 0)
    return std::unexpected(step_failure("look at", source, errno));
  if (::lstat(destination.c_str(), &to) == 0 && S_ISREG(to.st_mode) && to.st_size == from.st_size &&
      same_bytes(source, destination))
    return {};
  const fs::path temporary =
      destination.parent_path() / ("." + destination.filename().string() + ".tarsk-restore-copy");
  TRY(remove_file_if_present(temporary));
  TRY(copy_file_synced(source, temporary));
  if (restore_step("rename", temporary) != 0 ||
      ::rename(temporary.c_str(), destination.c_str()) != 0) {
    const int error = errno;
    (void)remove_file_if_present(temporary);
    return std::unexpected(
        step_failure("rename " + temporary.string() + " to", destination, error));
  }
  return {};
}

// The link `source` made again at `destination` (one there already is
// taken as made before a stop).
Result<void> copy_link(const fs::path& source, const fs::path& destination) {
  if (entry_exists(destination)) return {};
  std::error_code ec;
  const fs::path target = fs::read_symlink(source, ec);
  if (ec) return std::unexpected(step_failure("read the link", source, ec));
  if (restore_step("link", destination) != 0 || ::symlink(target.c_str(), destination.c_str()) != 0)
    return std::unexpected(step_failure("make the link", destination, errno));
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

namespace {

// An entry a copy took, as it was looked at before its copy (relative to
// where the copy began): proof that the source's entry may go, as long as
// it is still that entry, unchanged.
struct CopiedEntry {
  fs::path at;
  struct stat seen;
};

bool unchanged_since(const struct stat& seen, const struct stat& now) {
  const auto same_time = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return seen.st_dev == now.st_dev && seen.st_ino == now.st_ino &&
         (seen.st_mode & S_IFMT) == (now.st_mode & S_IFMT) &&
         (S_ISDIR(seen.st_mode) ||
          (seen.st_size == now.st_size && same_time(seen.st_mtim, now.st_mtim) &&
           same_time(seen.st_ctim, now.st_ctim)));
}

// `copy_tree_synced`, with `at` the entry's path relative to where the
// copy began; each entry copied is added to `copied` (when given), a
// folder after what it holds.
Result<void> copy_tree_from(const fs::path& source, const fs::path& destination, const fs::path& at,
                            std::vector<fs::path>* left, std::vector<CopiedEntry>* copied) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0)
    return std::unexpected(step_failure("look at", source, errno));
  if (!S_ISDIR(st.st_mode)) {
    TRY(copy_file_whole(source, destination));
    if (copied != nullptr) copied->push_back({at, st});
    return {};
  }
  if (!entry_exists(destination)) {
    // Its owner may always write into it: the copy is the program's to
    // remove.
    if (restore_step("mkdir", destination) != 0 ||
        ::mkdir(destination.c_str(), (st.st_mode & 0777) | S_IRWXU) != 0)
      return std::unexpected(step_failure("make the folder", destination, errno));
    TRY(sync_folder(destination.parent_path()));
  } else if (!is_tree_folder(destination)) {
    return std::unexpected(step_failure("make the folder", destination, EEXIST));
  }
  const auto entries = TRY(folder_entries(source));
  for (const auto& [name, listed_type] : entries) {
    const unsigned char type = entry_type(source / name, listed_type);
    struct stat seen {};
    if ((type == DT_REG || type == DT_LNK) && ::lstat((source / name).c_str(), &seen) != 0)
      return std::unexpected(step_failure("look at", source / name, errno));
    if (type == DT_DIR) {
      TRY(copy_tree_from(source / name, destination / name, at / name, left, copied));
    } else if (type == DT_REG) {
      TRY(copy_file_whole(source / name, destination / name));
      if (copied != nullptr) copied->push_back({at / name, seen});
    } else if (type == DT_LNK) {
      TRY(copy_link(source / name, destination / name));
      if (copied != nullptr) copied->push_back({at / name, seen});
    } else if (left != nullptr) {
      // A pipe, a socket, a device, or an entry that cannot be looked at:
      // not copied, so it stays where it is.
      left->push_back(at / name);
    } else {
      return std::unexpected(CoreError::io("cannot be copied (not a file, a folder or a link): " +
                                           (source / name).string()));
    }
  }
  // The copy keeps the folder's owner, attributes and times (set once its
  // entries are in, which moved them), and its owner's right to write in it.
  if (const int fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      fd >= 0) {
    const FileRecord record = record_of_file(fd, st);
    ::close(fd);
    TRY(give_file_record(destination, record, (st.st_mode & 0777) | S_IRWXU));
  }
  TRY(sync_folder(destination));
  if (copied != nullptr) copied->push_back({at, st});
  return {};
}

// Every entry under `tree` that is not a folder (a folder only when it is
// empty), relative to `tree`.
Result<void> entries_left(const fs::path& tree, const fs::path& at, std::vector<fs::path>& out) {
  const auto entries = TRY(folder_entries(tree));
  if (entries.empty() && !at.empty()) out.push_back(at);
  for (const auto& [name, listed_type] : entries) {
    if (entry_type(tree / name, listed_type) == DT_DIR) {
      TRY(entries_left(tree / name, at / name, out));
    } else {
      out.push_back(at / name);
    }
  }
  return {};
}

// Removes from `tree` exactly what a copy took, entry by entry, each only
// while it is the entry the copy looked at (the same file, of the same
// size and times; a folder once it is empty): a file that came into a
// folder after that folder was copied, or one changed since its copy,
// stays, and so do the folders on the way to it. What stays, relative to
// `tree`; the folders changed are flushed.
Result<std::vector<fs::path>> remove_proven_copied(const fs::path& tree,
                                                   const std::vector<CopiedEntry>& copied) {
  std::set<fs::path> changed;
  for (const CopiedEntry& entry : copied) {
    const fs::path path = entry.at.empty() ? tree : tree / entry.at;
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(step_failure("look at", path, errno));
    }
    if (!unchanged_since(entry.seen, now)) continue;
    if (S_ISDIR(now.st_mode)) {
      if (restore_step("rmdir", path) != 0 || ::rmdir(path.c_str()) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST) continue;
        return std::unexpected(step_failure("remove the folder", path, errno));
      }
    } else {
      TRY(remove_file_if_present(path));
    }
    changed.insert(path.parent_path());
  }
  for (const fs::path& folder : changed)
    if (entry_exists(folder)) TRY(sync_folder(folder));
  std::vector<fs::path> left;
  if (entry_exists(tree)) TRY(entries_left(tree, fs::path(), left));
  return left;
}

}  // namespace

Result<void> copy_tree_synced(const fs::path& source, const fs::path& destination,
                              std::vector<fs::path>* left) {
  return copy_tree_from(source, destination, fs::path(), left, nullptr);
}

Result<void> place_tree(const fs::path& source, const fs::path& destination) {
  const int error = rename_without_replacing(source, destination);
  if (error == 0) return {};
  if (error != EXDEV)
    return std::unexpected(step_failure("rename " + source.string() + " to", destination, error));
  if (entry_exists(destination))
    return std::unexpected(step_failure("copy " + source.string() + " to", destination, EEXIST));
  auto copied = copy_tree_synced(source, destination);
  if (!copied) (void)remove_tree_if_present(destination);
  return copied;
}

Result<void> withdraw_tree(const fs::path& source, const fs::path& placed) {
  if (!entry_exists(placed)) return {};
  if (!entry_exists(source)) {
    if (restore_step("rename", placed) != 0)
      return std::unexpected(step_failure("rename " + placed.string() + " to", source, errno));
    if (::rename(placed.c_str(), source.c_str()) == 0) return {};
    if (errno != EACCES)
      return std::unexpected(step_failure("rename " + placed.string() + " to", source, errno));
    // A restored folder that took a read-only folder's permissions: the
    // payload's again, the program's to write into.
    TRY(open_tree(placed));
    if (restore_step("rename", placed) != 0 || ::rename(placed.c_str(), source.c_str()) != 0)
      return std::unexpected(step_failure("rename " + placed.string() + " to", source, errno));
    return {};
  }
  return remove_tree_if_present(placed);
}

namespace {

Result<std::vector<std::pair<std::string, unsigned char>>> open_tree_listing(const fs::path& path);
Result<void> open_folder(const fs::path& path);

// Whether `folder` holds more than `count` entries, read only as far as
// it takes to tell.
Result<bool> holds_more_than(const fs::path& folder, std::size_t count) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(step_failure("list", folder, errno));
  std::size_t seen = 0;
  errno = 0;
  while (seen <= count) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++seen;
    errno = 0;
  }
  const int error = seen > count ? 0 : errno;
  ::closedir(dir);
  if (error != 0) return std::unexpected(step_failure("list", folder, error));
  return seen > count;
}

Result<void> remove_folder_entry(const fs::path& folder) {
  if (restore_step("rmdir", folder) != 0 || ::rmdir(folder.c_str()) != 0)
    return std::unexpected(step_failure("remove the folder", folder, errno));
  return {};
}

// `move_tree_into` with every flush it needs added to `flushes`.
Result<void> move_tree_gathered(const fs::path& source, const fs::path& destination,
                                RestoreFlushes& flushes, std::vector<fs::path>* kept) {
  int error = rename_without_replacing(source, destination);
  if (error == EACCES) {
    // A read-only folder (the program's once it moves): opened first.
    TRY(open_tree(source));
    error = rename_without_replacing(source, destination);
  }
  if (error == 0) {
    flushes.folder(source.parent_path());
    flushes.folder(destination.parent_path());
    return {};
  }
  if (error == EXDEV) {
    // Another volume: copied whole (or, after a stop, what is not there
    // yet), flushed, and only then removed here, but for what could not be
    // copied, which stays.
    std::vector<fs::path> uncopied;
    std::vector<CopiedEntry> copied;
    TRY(copy_tree_from(source, destination, fs::path(), kept != nullptr ? &uncopied : nullptr,
                       &copied));
    TRY(sync_folder(destination.parent_path()));
    // Only what the copy took goes, as it took it: an entry that came in
    // meanwhile or changed since stays, with what the copy could not take.
    const auto left = TRY(remove_proven_copied(source, copied));
    flushes.folder(source.parent_path());
    if (left.empty()) return {};
    if (kept == nullptr) {
      std::string named;
      for (const fs::path& entry : left)
        named += (named.empty() ? "" : ", ") + (source / entry).string();
      return std::unexpected(
          CoreError::io("came or changed after it was copied, and stays where it is: " + named));
    }
    for (const fs::path& entry : left) kept->push_back(source / entry);
    return {};
  }
  if (error != EEXIST && error != ENOTEMPTY)
    return std::unexpected(step_failure("move " + source.string() + " to", destination, error));
  if (is_tree_folder(source) && is_tree_folder(destination)) {
    // Merged: the program's to write into (its folders as the merge comes
    // to them: the larger side, which only takes the other's entries and
    // moves whole, is not walked).
    TRY(open_folder(source));
    const auto into = TRY(folder_entries(destination));
    // A name of `destination`'s that `source` holds too, looked up there
    // (one that cannot be looked up counts as held).
    const auto clashes = [&] {
      std::string path = source.string() + "/";
      const std::size_t folder = path.size();
      return std::any_of(into.begin(), into.end(), [&](const auto& entry) {
        path.resize(folder);
        path += entry.first;
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
      });
    };
    if (TRY(holds_more_than(source, into.size())) && !clashes()) {
      // The fewer entries move: those of `destination` into `source`,
      // which then takes the emptied folder's place. A stop part-way leaves
      // each entry in one of the two, and a move again goes on.
      TRY(open_tree(destination));
      for (const auto& entry : into)
        if (const int moved =
                rename_without_replacing(destination / entry.first, source / entry.first);
            moved != 0)
          return std::unexpected(step_failure(
              "move " + (destination / entry.first).string() + " to", source / entry.first, moved));
      TRY(remove_folder_entry(destination));
      if (const int moved = rename_without_replacing(source, destination); moved != 0)
        return std::unexpected(step_failure("move " + source.string() + " to", destination, moved));
      flushes.folder(destination);
      flushes.folder(source.parent_path());
      flushes.folder(destination.parent_path());
      return {};
    }
    const auto from = TRY(open_tree_listing(source));
    const std::size_t kept_before = kept != nullptr ? kept->size() : 0;
    for (const auto& entry : from)
      TRY(move_tree_gathered(source / entry.first, destination / entry.first, flushes, kept));
    // What could not be copied keeps its folder.
    if (kept != nullptr && kept->size() != kept_before) return {};
    TRY(remove_folder_entry(source));
    flushes.folder(source.parent_path());
    return {};
  }
  // A file where one is: the one moved replaces it. Where the two are links
  // of one file (one kept by a link beside the folder that brings it), a
  // rename would do nothing and leave both: the source's name goes instead.
  if (!is_tree_folder(source) && !is_tree_folder(destination)) {
    struct stat from {
    }, to{};
    if (::lstat(source.c_str(), &from) == 0 && ::lstat(destination.c_str(), &to) == 0 &&
        from.st_dev == to.st_dev && from.st_ino == to.st_ino) {
      TRY(remove_file_if_present(source));
      flushes.folder(source.parent_path());
      return {};
    }
    if (restore_step("rename", source) != 0 || ::rename(source.c_str(), destination.c_str()) != 0)
      return std::unexpected(step_failure("move " + source.string() + " to", destination, errno));
    flushes.folder(source.parent_path());
    flushes.folder(destination.parent_path());
    return {};
  }
  return std::unexpected(step_failure("move " + source.string() + " to", destination, EEXIST));
}

}  // namespace

Result<void> move_tree_into(const fs::path& source, const fs::path& destination,
                            RestoreFlushes* flushes, std::vector<fs::path>* kept) {
  RestoreFlushes own;
  TRY(move_tree_gathered(source, destination, flushes != nullptr ? *flushes : own, kept));
  return flushes != nullptr ? Result<void>() : own.run();
}

Result<std::vector<std::string>> folder_entry_names(const fs::path& folder) {
  auto entries = TRY(folder_entries(folder));
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& entry : entries) names.push_back(std::move(entry.first));
  return names;
}

Result<void> remove_tree_if_present(const fs::path& path) {
  if (!entry_exists(path)) return {};
  if (restore_step("remove", path) != 0)
    return std::unexpected(step_failure("remove", path, errno));
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec == std::errc::permission_denied) {
    TRY(open_tree(path));
    ec.clear();
    fs::remove_all(path, ec);
  }
  if (ec) return std::unexpected(step_failure("remove", path, ec));
  return {};
}

Result<void> OpenedFolders::open(const fs::path& folder) {
  for (const auto& [path, mode] : opened_)
    if (path == folder) return {};
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return std::unexpected(step_failure("look at", folder, errno));
  if (!S_ISDIR(st.st_mode) || (st.st_mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR)) return {};
  if (restore_step("chmod", folder) != 0 ||
      ::chmod(folder.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0)
    return std::unexpected(step_failure("open for the moves", folder, errno));
  opened_.emplace_back(folder, st.st_mode & 07777);
  return {};
}

Result<void> OpenedFolders::close() {
  Result<void> closed;
  for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) {
    if ((restore_step("chmod", it->first) != 0 ||
         ::chmod(it->first.c_str(), static_cast<mode_t>(it->second)) != 0) &&
        closed)
      closed = std::unexpected(step_failure("give the permissions back to", it->first, errno));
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
  const int renamed = rename_without_replacing(from, to);
  if (renamed == 0) return {};
  if (renamed != EACCES)
    return std::unexpected(step_failure("rename " + from.string() + " to", to, renamed));
  TRY(opened.open(from.parent_path()));
  TRY(opened.open(to.parent_path()));
  if (is_tree_folder(from) && from.parent_path() != to.parent_path()) TRY(opened.open(from));
  TRY(rename_no_replace(from, to));
  opened.moved(from, to);
  return {};
}

namespace {

// Gives the folder at `path` (only) its owner's right to write into and
// search it where it lacks that; nothing where `path` is not a folder.
Result<void> open_folder(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if ((st.st_mode & S_IRWXU) != S_IRWXU) {
    if (restore_step("chmod", path) != 0 ||
        ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0)
      return std::unexpected(step_failure("open", path, errno));
  }
  return {};
}

// `open_tree`, answering the entries of `path` it listed on the way (none
// where `path` is not a folder).
Result<std::vector<std::pair<std::string, unsigned char>>> open_tree_listing(const fs::path& path) {
  if (!is_tree_folder(path)) return std::vector<std::pair<std::string, unsigned char>>{};
  TRY(open_folder(path));
  auto entries = TRY(folder_entries(path));
  for (const auto& [name, listed_type] : entries)
    if (listed_type == DT_DIR ||
        (listed_type == DT_UNKNOWN && entry_type(path / name, listed_type) == DT_DIR))
      TRY(open_tree(path / name));
  return entries;
}

}  // namespace

Result<void> open_tree(const fs::path& path) {
  TRY(open_tree_listing(path));
  return {};
}

}  // namespace tarsk::core::pending_restore
