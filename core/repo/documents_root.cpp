#include "core/repo/documents_root.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/rename_no_replace.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "core/error.hpp"
#include "core/file_store.hpp"
#include "core/repo/settings_store.hpp"
#include "core/storage_paths.hpp"
#include "core/stored_file_lock.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStorageTarget = "tarsk_lib::commands::storage";
constexpr std::string_view kNotAbsolute = "路径必须是绝对路径";
constexpr std::string_view kBuckets[] = {kImagesBucket, kFilesBucket, kBackupsBucket};

std::string system_text(const std::error_code& ec) { return CoreError(ec).message(); }

bool has_metadata(const fs::path& path) {
  std::error_code ec;
  static_cast<void>(fs::status(path, ec));
  return !ec;
}

// True when the folder yields no entry, or cannot be listed.
bool folder_is_empty(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  return ec || it == fs::directory_iterator();
}

bool write_probe(const fs::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << "ok";
  out.close();
  return !out.fail();
}

// The plain entries directly inside `folder`: neither folders nor links.
// Entries whose type cannot be read are left out; a folder that cannot be
// listed gives none.
std::vector<fs::directory_entry> plain_entries(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    const fs::file_status status = it->symlink_status(type_ec);
    if (type_ec || fs::is_directory(status) || fs::is_symlink(status)) continue;
    entries.push_back(*it);
  }
  return entries;
}

// Flushes a written file to stable storage.
std::optional<std::error_code> flush_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  const bool synced = ::fsync(fd) == 0;
  const std::error_code error(errno, std::generic_category());
  ::close(fd);
  if (!synced) return error;
  return std::nullopt;
}

// Copies `src` to a new file `dst` and flushes it. A partial copy that this
// call created is removed again.
std::optional<std::string> copy_flushed(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::copy_file(src, dst, fs::copy_options::none, ec);
  if (!ec) {
    // The bytes and the new name both, before the source may go.
    if (auto flushed = flush_file(dst)) ec = *flushed;
  }
  if (!ec) {
    if (auto flushed = base::sync_folder(dst.parent_path()); !flushed) ec = flushed.error();
  }
  if (!ec) return std::nullopt;
  if (ec != std::errc::file_exists) {
    std::error_code ignored;
    fs::remove(dst, ignored);
  }
  return system_text(ec);
}

// Whether two files hold the same bytes, by SHA-256; an error when either
// cannot be read.
std::expected<bool, std::string> same_content(const fs::path& a, const fs::path& b) {
  auto first = sha256_file(a);
  if (!first) return std::unexpected(first.error().display());
  auto second = sha256_file(b);
  if (!second) return std::unexpected(second.error().display());
  return *first == *second;
}

// Moves one plain file; the error text when it stays where it is.
std::optional<std::string> move_one(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  if (fs::equivalent(src, dst, ec)) return std::nullopt;  // aliased buckets: already in place
  if (static_cast<void>(fs::symlink_status(dst, ec)); !ec) {
    // The name is taken: stored files carry their hash in their names and
    // backups their time, so this is normally the same file, copied by an
    // earlier move whose source deletion failed. Only a proven copy lets the
    // source go.
    auto same = same_content(src, dst);
    if (!same) return same.error();
    if (!*same) return std::string("a different file already exists at the target");
    fs::remove(src, ec);
    return std::nullopt;
  }
  // Never over a file that appeared at the target meanwhile.
  const int error = base::rename_no_replace(src, dst);
  if (error == 0) return std::nullopt;
  if (error == EEXIST) return std::string("a file appeared at the target during the move");
  if (auto failed = copy_flushed(src, dst)) return failed;
  fs::remove(src, ec);  // a source left behind exists twice and still counts as moved
  return std::nullopt;
}

// The same folder: equal component by component (empty and "." components
// ignored, case-sensitive), or two names of one existing folder.
bool same_folder(const fs::path& a, const fs::path& b) {
  const auto parts = [](const fs::path& path) {
    std::vector<fs::path> kept;
    for (const fs::path& part : path) {
      if (!part.empty() && part != ".") kept.push_back(part);
    }
    return kept;
  };
  if (parts(a) == parts(b)) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

DocumentsRootChange move_bucket_files(const fs::path& old_root, const fs::path& new_root) {
  DocumentsRootChange counts;
  for (std::string_view bucket : kBuckets) {
    for (const fs::directory_entry& entry : plain_entries(old_root / bucket)) {
      const fs::path src = entry.path();
      const fs::path dst = new_root / bucket / src.filename();
      if (auto failed = move_one(src, dst)) {
        base::log::warn(kStorageTarget, "{}",
                        base::log::log_line(
                            "failed to move file during documents root change",
                            {{"src", src.string()}, {"dst", dst.string()}, {"error", *failed}}));
        ++counts.files_failed;
      } else {
        ++counts.files_moved;
      }
    }
  }
  return counts;
}

Result<void> store_override(base::sqlite::Connection& conn, const base::json::Json& value) {
  base::json::Json members = base::json::Json::object();
  members["documents_root_override"] = value;
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  TRY(upsert_setting_rows(conn, members));
  TRY(tx.commit());
  return {};
}

}  // namespace

std::expected<DocumentsRootValidation, std::string> validate_documents_root(std::string_view path) {
  const fs::path folder(path);
  if (!folder.is_absolute()) return std::unexpected(std::string(kNotAbsolute));
  DocumentsRootValidation result;
  result.exists = has_metadata(folder);
  if (!result.exists) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("无法创建目录: " + system_text(ec));
  }
  const fs::path probe = folder / kWriteProbeName;
  result.writable = write_probe(probe);
  std::error_code ignored;
  fs::remove(probe, ignored);
  result.is_empty = folder_is_empty(folder);
  if (!result.exists && result.is_empty) fs::remove(folder, ignored);
  return result;
}

std::expected<DocumentsRootChange, std::string> change_documents_root(const DbPool& pool,
                                                                      std::string_view new_path,
                                                                      bool migrate) {
  auto current = documents_root();
  if (!current) return std::unexpected(current.error().display());
  const fs::path target(new_path);
  // Moving a folder onto itself would delete every file as its own copy.
  if (same_folder(target, *current)) return std::unexpected(std::string("新目录与当前目录相同"));
  if (!target.is_absolute()) return std::unexpected(std::string(kNotAbsolute));
  // Read before anything moves, so that unreadable settings stop the change
  // while every file is still where the program looks for it.
  if (auto settings = load_settings(pool); !settings) {
    return std::unexpected(settings.error().display());
  }
  for (std::string_view bucket : kBuckets) {
    std::error_code ec;
    fs::create_directories(target / bucket, ec);
    if (ec) return std::unexpected(fmt::format("无法创建目录 {}: {}", bucket, system_text(ec)));
  }

  // The connection before the lock (see stored_file_lock.hpp). The lock keeps
  // uploads and deletions out of the old buckets until the new root is in
  // use, so that nothing is written where no one will look for it.
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error().display());
  const auto lock = acquire_stored_file_lock();
  DocumentsRootChange counts;
  if (migrate) counts = move_bucket_files(*current, target);
  if (auto stored = store_override(**conn, std::string(new_path)); !stored) {
    return std::unexpected(stored.error().display());
  }
  set_documents_root_override(target);
  return counts;
}

std::expected<void, std::string> reset_documents_root(const DbPool& pool) {
  auto settings = load_settings(pool);
  if (!settings) return std::unexpected(settings.error().display());
  settings->documents_root_override.reset();
  if (auto stored = store_settings(pool, *settings); !stored) {
    return std::unexpected(stored.error().display());
  }
  set_documents_root_override(std::nullopt);
  return {};
}

StorageInventory storage_inventory(const fs::path& root) {
  StorageInventory inventory;
  inventory.documents_root = root.string();
  for (std::string_view bucket : kBuckets) {
    StorageBucketUsage usage;
    usage.bucket = std::string(bucket);
    if (root.empty()) {  // no root: nothing to count (never the working folder)
      inventory.buckets.push_back(std::move(usage));
      continue;
    }
    for (const fs::directory_entry& entry : plain_entries(root / bucket)) {
      // The size the entry itself reports (0 for a pipe or socket); an entry
      // gone since the listing is skipped.
      struct stat info {};
      if (::lstat(entry.path().c_str(), &info) != 0) continue;
      ++usage.file_count;
      usage.total_bytes += static_cast<std::uint64_t>(info.st_size);
    }
    inventory.buckets.push_back(std::move(usage));
  }
  return inventory;
}

}  // namespace tarsk::core
