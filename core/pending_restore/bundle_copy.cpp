/*
 * Copies a file on a worker thread while other threads read what has already been written. run()
 * serves the ranges that readers queue through wait_for() before it goes on with the copy in
 * order, and passes the in-order bytes to digest(), which hashes them on a second thread if there
 * is one. mutex_ guards progress, ranges held ahead and flags, and digest_mutex_ guards the
 * digest's queue; block reads, writes and hashing happen outside both. finish() joins the threads
 * before it reads the result.
 */
#include "core/pending_restore/bundle_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

namespace tarsk::core::pending_restore {
namespace {

CoreError copy_error(int error) {
  return CoreError(std::error_code(error, std::generic_category()));
}

// Reads up to `length` bytes at `offset`, fewer only at the end; -1 with
// errno on a failure.
ssize_t read_source_at(int fd, char* out, std::size_t length, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Positional writes let blocks land ahead of the in-order copy without a shared file offset. A
// write of nothing becomes EIO, so the loop can't spin and the caller finds an errno.
bool write_copy_at(int fd, const char* bytes, std::size_t length, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pwrite(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<BundleCopy>> BundleCopy::start(const std::filesystem::path& source,
                                                      const std::filesystem::path& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(copy_error(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) st.st_mode = 0600;
  const mode_t mode = st.st_mode & 0777;
  const int out = create_copy_file(destination, mode);
  if (out < 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(in);
    return std::unexpected(copy_error(error));
  }
  std::unique_ptr<BundleCopy> copy(new BundleCopy(destination, in, out, st));
  // The digest's thread starts before the copier, since digest() looks at digest_thread_ to choose
  // between queue and direct hashing.
  try {
    copy->digest_thread_ = std::thread([raw = copy.get()] { raw->run_digest(); });
  } catch (const std::system_error&) {
    // The copy digests each block itself.
  }
  try {
    copy->thread_ = std::thread([raw = copy.get()] { raw->run(); });
  } catch (const std::system_error&) {
    // No thread to be had: the copy is made now, in turn.
    copy->run();
  }
  return copy;
}

BundleCopy::BundleCopy(std::filesystem::path destination, int in, int out,
                       const struct stat& source)
    : destination_(std::move(destination)),
      in_(in),
      out_(out),
      source_(source),
      size_(source.st_size > 0 ? static_cast<std::uint64_t>(source.st_size) : 0) {}

BundleCopy::~BundleCopy() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The copier is joined before the digest ends: it may still be queueing blocks, and with nobody
  // taking them it could wait on a full queue forever.
  if (thread_.joinable()) thread_.join();
  end_digest();
  ::close(in_);
  if (!finished_) ::close(out_);
}

void BundleCopy::fail(int error) {
  std::lock_guard lock(mutex_);
  // The first failure is kept. Zero becomes EIO because a zero error_ means success. Waiting
  // readers are woken by run() as it leaves, not here.
  if (error_ == 0) error_ = error != 0 ? error : EIO;
  ended_ = true;
}

void BundleCopy::digest(std::string bytes) {
  if (!digest_thread_.joinable()) {
    digest_.update(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return;
  }
  std::unique_lock lock(digest_mutex_);
  digest_changed_.wait(lock, [&] { return digest_queue_.size() < kDigestBlocks; });
  digest_queue_.push_back(std::move(bytes));
  digest_changed_.notify_all();
}

void BundleCopy::run_digest() {
  std::unique_lock lock(digest_mutex_);
  for (;;) {
    digest_changed_.wait(lock, [&] { return !digest_queue_.empty() || digest_ended_; });
    // The end counts only once the queue is empty, so blocks queued before digest_ended_ are still
    // hashed.
    if (digest_queue_.empty()) return;
    const std::string bytes = std::move(digest_queue_.front());
    digest_queue_.pop_front();
    digest_changed_.notify_all();
    // Hashing without the lock lets the copier queue more blocks meanwhile.
    lock.unlock();
    digest_.update(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    lock.lock();
  }
}

// Waits until every block given to the digest is in it.
void BundleCopy::end_digest() {
  // A second call, as from the destructor after finish(), finds the thread joined and does
  // nothing.
  if (!digest_thread_.joinable()) return;
  {
    std::lock_guard lock(digest_mutex_);
    digest_ended_ = true;
  }
  digest_changed_.notify_all();
  digest_thread_.join();
}

std::optional<std::string> BundleCopy::copy_range(std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  const ssize_t n = read_source_at(in_, bytes.data(), length, offset);
  if (n < 0) {
    fail(errno);
    return std::nullopt;
  }
  bytes.resize(static_cast<std::size_t>(n));
  // Nothing read means the source's end, which run() tells apart from a failure by the empty
  // string.
  if (bytes.empty()) return bytes;
  if (restore_step("write", destination_) != 0 ||
      !write_copy_at(out_, bytes.data(), bytes.size(), offset)) {
    fail(errno);
    return std::nullopt;
  }
  return bytes;
}

void BundleCopy::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_ || ended_) break;
    // A range wanted ahead goes first, unless the copy holds it already.
    if (!wanted_.empty()) {
      const auto [offset, length] = wanted_.front();
      wanted_.pop_front();
      const auto after = ahead_.upper_bound(offset);
      const bool held =
          offset < copied_ || (after != ahead_.begin() &&
                               std::prev(after)->first + std::prev(after)->second.size() > offset);
      // A dropped request loses nothing: its reader keeps waiting until the copy in order gets
      // there. The budget is checked against the whole length, before it is cut to the gap.
      if (held || ahead_bytes_ + length > kMaxAheadBytes) continue;
      // Up to the next range held ahead, at most.
      const std::size_t take =
          after == ahead_.end()
              ? length
              : static_cast<std::size_t>(std::min<std::uint64_t>(length, after->first - offset));
      // Only this thread changes ahead_ and copied_, so the gap just measured still holds after
      // the unlocked copy; readers can only add to wanted_.
      lock.unlock();
      std::optional<std::string> bytes = copy_range(offset, take);
      lock.lock();
      if (!bytes) break;
      if (!bytes->empty()) {
        ahead_bytes_ += bytes->size();
        ahead_.emplace(offset, std::move(*bytes));
      }
      changed_.notify_all();
      continue;
    }
    // The copy in order: a range held ahead joins it as it stands.
    if (const auto held = ahead_.find(copied_); held != ahead_.end()) {
      // Its readers wait the while: the bytes are neither ahead nor
      // copied in order.
      std::string bytes = std::move(held->second);
      ahead_.erase(held);
      const std::size_t length = bytes.size();
      ahead_bytes_ -= length;
      lock.unlock();
      digest(std::move(bytes));
      lock.lock();
      copied_ += length;
      changed_.notify_all();
      continue;
    }
    // No range starts at copied_ here, so the next one lies beyond it and take is at least 1. An
    // empty read can therefore only mean the source's end. With copied_ at 38 MiB and a range held
    // at 39 MiB, take is 1 MiB and the two meet exactly.
    const auto next_ahead = ahead_.lower_bound(copied_);
    const std::uint64_t at = copied_;
    const std::size_t take =
        next_ahead == ahead_.end()
            ? kBlock
            : static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, next_ahead->first - at));
    lock.unlock();
    std::optional<std::string> bytes = copy_range(at, take);
    const std::size_t length = bytes ? bytes->size() : 0;
    // Called unlocked, since it may wait for room in the digest's queue and readers need mutex_
    // meanwhile.
    if (length > 0) digest(std::move(*bytes));
    lock.lock();
    if (!bytes) break;
    if (length == 0) {
      // The source's end: one that shrank leaves the copy cut where its
      // bytes ended, without what was copied ahead past it.
      if (!ahead_.empty() && ::ftruncate(out_, static_cast<off_t>(copied_)) != 0 && error_ == 0)
        error_ = errno;
      ahead_.clear();
      ahead_bytes_ = 0;
      ended_ = true;
      changed_.notify_all();
      break;
    }
    copied_ += length;
    changed_.notify_all();
  }
  ended_ = true;
  changed_.notify_all();
}

std::size_t BundleCopy::wait_for(std::uint64_t offset, std::size_t length) {
  std::unique_lock lock(mutex_);
  bool asked = false;
  for (;;) {
    if (error_ != 0 || length == 0) return 0;
    if (offset < copied_)
      return static_cast<std::size_t>(std::min<std::uint64_t>(length, copied_ - offset));
    if (const auto after = ahead_.upper_bound(offset); after != ahead_.begin()) {
      const auto& [start, bytes] = *std::prev(after);
      if (start + bytes.size() > offset)
        return static_cast<std::size_t>(
            std::min<std::uint64_t>(length, start + bytes.size() - offset));
    }
    if (ended_) return 0;
    // A reader asks once, and only from 8 MiB past copied_. With copied_ at 0, a read at 5 MiB
    // just waits, while one at 39 MiB + 10 for 100 bytes of a 40 MiB source queues the block from
    // 39 to 40 MiB.
    if (!asked && offset >= copied_ + kNearBytes && offset < size_) {
      // Whole blocks around what is wanted, within the source's size.
      const std::uint64_t from = offset / kBlock * kBlock;
      const std::uint64_t to =
          std::min<std::uint64_t>(size_, (offset + length + kBlock - 1) / kBlock * kBlock);
      wanted_.emplace_back(from, static_cast<std::size_t>(to - from));
      asked = true;
      changed_.notify_all();
    }
    changed_.wait(lock);
  }
}

bool BundleCopy::wait_settled(std::uint64_t end) {
  std::unique_lock lock(mutex_);
  // Ranges held ahead don't count, as a shrunken source may still have them cut off.
  changed_.wait(lock, [&] { return copied_ >= end || error_ != 0 || ended_ || stopping_; });
  return error_ == 0 && copied_ >= end;
}

Result<CopiedFile> BundleCopy::finish() {
  if (thread_.joinable()) thread_.join();
  end_digest();
  // From here the destructor leaves out_ alone, as it is closed below.
  finished_ = true;
  // Read without the lock, since the copier has been joined.
  int error = error_;
  // The copy keeps the source's time, and its permission bits as they are
  // (the creation's were cut by the process's mask).
  if (error == 0) {
    const struct timespec times[2] = {source_.st_atim, source_.st_mtim};
    // The times are set after the last write, which would otherwise change them again.
    if (::fchmod(out_, source_.st_mode & 0777) != 0 || ::futimens(out_, times) != 0) error = errno;
  }
  // A failed close also fails the copy, unless an earlier error is already there to report.
  if (::close(out_) != 0 && error == 0) error = errno;
  if (error == 0) return CopiedFile{copied_, digest_.hex()};
  // A copy that is already gone counts as removed.
  if (::unlink(destination_.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(
        CoreError::gateway("Failed to copy restore staging: " + os_error_text(error) +
                           "; partial staging cleanup failed: " + os_error_text(errno)));
  return std::unexpected(copy_error(error));
}

}  // namespace tarsk::core::pending_restore
