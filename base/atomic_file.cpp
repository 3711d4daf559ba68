#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <string>
#include <thread>

#include "base/random.hpp"
#include "base/unique_fd.hpp"
#include "base/write_all.hpp"

namespace tarsk::base {
namespace {

constexpr std::string_view kTempMarker = ".tmp.";

std::error_code last_error() { return {errno, std::system_category()}; }

std::string temporary_name(const std::filesystem::path& path) {
  std::array<std::uint8_t, 8> random{};
  secure_random_bytes(random);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = path.filename().string();
  name += kTempMarker;
  for (std::uint8_t b : random) {
    name += kHex[b >> 4];
    name += kHex[b & 0x0f];
  }
  return name;
}

std::string short_random_name() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<std::uint8_t, 6> random{};
  secure_random_bytes(random);
  std::string name = ".tmp";
  for (std::uint8_t b : random) name += kAlphabet[b % kAlphabet.size()];
  return name;
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

using Fd = UniqueFd;

std::expected<void, std::error_code> fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, AtomicWriteError> failed(AtomicWriteStep step, std::error_code error) {
  return std::unexpected(AtomicWriteError{step, error});
}

std::expected<void, AtomicWriteError> write_temporary(const std::filesystem::path& temp,
                                                      std::span<const std::uint8_t> bytes,
                                                      std::uint32_t mode, Flush flush) {
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
               static_cast<mode_t>(mode)));
  if (fd.get() < 0) return failed(AtomicWriteStep::create, last_error());
  // open() applies the umask; set the bits exactly as asked.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
    return failed(AtomicWriteStep::create, last_error());
  if (auto r = write_all(fd.get(), bytes); !r) return failed(AtomicWriteStep::write, r.error());
  if (flush == Flush::durable) {
    if (auto r = fsync_retrying(fd.get()); !r) return failed(AtomicWriteStep::sync, r.error());
  }
  if (auto r = fd.close(); !r) return failed(AtomicWriteStep::sync, r.error());
  return {};
}

}  // namespace

std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(last_error());
  if (auto r = fsync_retrying(dir.get()); !r) return r;
  return dir.close();
}

namespace {

// Makes a rename in `folder` durable.
std::expected<void, AtomicWriteError> folder_synced(const std::filesystem::path& folder) {
  if (auto r = sync_folder(folder); !r) return failed(AtomicWriteStep::replace, r.error());
  return {};
}

}  // namespace

std::expected<void, AtomicWriteError> write_file_atomically_steps(
    const std::filesystem::path& path, std::span<const std::uint8_t> bytes, std::uint32_t mode,
    StagingName naming, Flush flush) {
  const std::filesystem::path folder = folder_of(path);
  std::filesystem::path temp;
  std::expected<void, AtomicWriteError> written;
  // A name clash with another writer's temporary file is retried under a new
  // random name.
  for (int attempt = 0; attempt < 8; ++attempt) {
    temp =
        folder / (naming == StagingName::after_target ? temporary_name(path) : short_random_name());
    written = write_temporary(temp, bytes, mode, flush);
    if (written || written.error().step != AtomicWriteStep::create ||
        written.error().error != std::errc::file_exists)
      break;
  }
  // Removes the staging file after a failure; a failed removal is kept in
  // the error.
  auto clean_up = [&temp](AtomicWriteError error) -> std::expected<void, AtomicWriteError> {
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) error.cleanup_error = last_error();
    return std::unexpected(error);
  };
  if (!written) {
    // Never remove a file of that name that another writer created.
    if (written.error().error == std::errc::file_exists) return written;
    return clean_up(written.error());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return clean_up(AtomicWriteError{AtomicWriteStep::replace, last_error()});
  if (flush == Flush::process_only) return {};
  return folder_synced(folder);
}

std::uint32_t permission_bits_or(const std::filesystem::path& path, std::uint32_t fallback) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return info.st_mode & 07777;
  return fallback;
}

std::expected<std::filesystem::path, std::error_code> link_target(
    const std::filesystem::path& path) {
  constexpr int kMaxLinks = 40;
  std::filesystem::path current = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return current;
      return std::unexpected(last_error());
    }
    if (!S_ISLNK(info.st_mode)) return current;
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(last_error());
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      // The link changed under us: read it again with more room.
      target.resize(target.size() * 2);
    }
    const std::filesystem::path next(target);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::unexpected(std::error_code(ELOOP, std::system_category()));
}

std::expected<void, AtomicWriteError> replace_file_through(const std::filesystem::path& path,
                                                           const std::filesystem::path& staging,
                                                           std::uint32_t mode,
                                                           const StagingFill& fill) {
  auto clean_up = [&staging](AtomicWriteError error) -> std::expected<void, AtomicWriteError> {
    if (::unlink(staging.c_str()) != 0 && errno != ENOENT) error.cleanup_error = last_error();
    return std::unexpected(error);
  };
  Fd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
               static_cast<mode_t>(mode)));
  // Nothing of ours to remove when the name could not be opened.
  if (fd.get() < 0) return failed(AtomicWriteStep::create, last_error());
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
    return clean_up({AtomicWriteStep::create, last_error()});
  if (auto r = fill(fd.get()); !r) return clean_up({AtomicWriteStep::write, r.error()});
  if (auto r = fsync_retrying(fd.get()); !r) return clean_up({AtomicWriteStep::sync, r.error()});
  if (auto r = fd.close(); !r) return clean_up({AtomicWriteStep::sync, r.error()});
  if (::rename(staging.c_str(), path.c_str()) != 0)
    return clean_up({AtomicWriteStep::replace, last_error()});
  return folder_synced(folder_of(path));
}

std::expected<void, AtomicWriteError> replace_file_through(const std::filesystem::path& path,
                                                           const std::filesystem::path& staging,
                                                           std::uint32_t mode,
                                                           std::string_view bytes) {
  return replace_file_through(path, staging, mode, [bytes](int fd) {
    return write_all(fd, std::span<const std::uint8_t>(
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  });
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::span<const std::uint8_t> bytes,
                                                           std::uint32_t mode) {
  auto written = write_file_atomically_steps(path, bytes, mode);
  if (!written) return std::unexpected(written.error().error);
  return {};
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::string_view bytes,
                                                           std::uint32_t mode) {
  return write_file_atomically(
      path,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                    bytes.size()),
      mode);
}

std::expected<void, std::error_code> flush_to_disk(const std::filesystem::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return std::unexpected(last_error());
  if (auto r = fsync_retrying(file.get()); !r) return r;
  if (auto r = file.close(); !r) return r;
  return sync_folder(folder_of(path));
}

namespace {

std::function<void(std::string_view)>& batch_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void batch_step(std::string_view step) {
  if (batch_hook()) batch_hook()(step);
}

}  // namespace

void set_atomic_write_batch_hook_for_testing(std::function<void(std::string_view step)> hook) {
  batch_hook() = std::move(hook);
}

struct AtomicWriteBatch::Staged {
  std::filesystem::path target;
  std::filesystem::path temp;
  std::thread flusher;
  // Written by the flusher, read once it is joined.
  std::error_code error;

  ~Staged() {
    if (flusher.joinable()) flusher.join();
    if (!temp.empty()) ::unlink(temp.c_str());
  }
};

AtomicWriteBatch::AtomicWriteBatch() = default;

AtomicWriteBatch::~AtomicWriteBatch() = default;

bool AtomicWriteBatch::empty() const { return staged_.empty(); }

std::expected<void, std::error_code> AtomicWriteBatch::stage(const std::filesystem::path& path,
                                                             std::span<const std::uint8_t> bytes,
                                                             std::uint32_t mode) {
  auto staged = std::make_unique<Staged>();
  staged->target = path;
  int raw = -1;
  for (int attempt = 0; attempt < 8 && raw < 0; ++attempt) {
    staged->temp = folder_of(path) / temporary_name(path);
    raw = ::open(staged->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                 static_cast<mode_t>(mode));
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) {
    const std::error_code error = last_error();
    staged->temp.clear();  // never another writer's file
    return std::unexpected(error);
  }
  std::error_code failure;
  if (::fchmod(raw, static_cast<mode_t>(mode)) != 0) {
    failure = last_error();
  } else if (auto r = write_all(raw, bytes); !r) {
    failure = r.error();
  }
  if (failure) {
    ::close(raw);
    return std::unexpected(failure);
  }
  auto flush = [self = staged.get(), raw] {
    Fd fd(raw);
    if (auto r = fsync_retrying(fd.get()); !r) self->error = r.error();
    if (auto r = fd.close(); !r && !self->error) self->error = r.error();
  };
  try {
    staged->flusher = std::thread(flush);
  } catch (const std::system_error&) {
    flush();  // no thread to be had: flushed here instead
  }
  const std::string name = path.filename().string();
  staged_.push_back(std::move(staged));
  batch_step("staged " + name);
  return {};
}

std::expected<void, std::error_code> AtomicWriteBatch::stage(const std::filesystem::path& path,
                                                             std::string_view bytes,
                                                             std::uint32_t mode) {
  return stage(path,
               std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size()),
               mode);
}

std::expected<void, std::error_code> AtomicWriteBatch::commit() {
  if (staged_.empty()) return {};
  // The staged files go with the batch's state whatever the outcome; those
  // not renamed are removed as they go.
  std::vector<std::unique_ptr<Staged>> staged = std::move(staged_);
  staged_.clear();
  for (auto& file : staged) file->flusher.join();
  for (auto& file : staged) {
    if (file->error) return std::unexpected(file->error);
  }
  batch_step("flushed");
  std::set<std::filesystem::path> folders;
  for (auto& file : staged) {
    if (::rename(file->temp.c_str(), file->target.c_str()) != 0)
      return std::unexpected(last_error());
    file->temp.clear();
    folders.insert(folder_of(file->target));
    batch_step("renamed " + file->target.filename().string());
  }
  for (const auto& folder : folders) {
    if (auto r = sync_folder(folder); !r) return r;
  }
  batch_step("folder flushed");
  return {};
}

std::size_t remove_stale_temporaries(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + std::string(kTempMarker);
  std::error_code ec;
  std::filesystem::directory_iterator it(folder_of(path), ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    std::error_code remove_ec;
    if (std::filesystem::remove(it->path(), remove_ec)) ++removed;
  }
  return removed;
}

}  // namespace tarsk::base
