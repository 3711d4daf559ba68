#pragma once

// Staging's copy of a recorded source, made on a thread of its own while
// the copy is read: the source is read once, in order, each block written
// into the copy and handed to the copy's digest (taken on a thread of its
// own, at most kDigestBlocks behind), and whoever reads the copy
// meanwhile (the bundle's verifier, its passes side by side) waits for the
// bytes it wants. A read far ahead of the copy (the archive's directory at
// its end, wanted first) has its bytes copied ahead of the rest, at most
// kMaxAheadBytes of them in all; they are kept until the copy in order
// reaches them and adds them to the digest, and are not read again. The
// digest is that of the copy's bytes in order, so that what is checked is
// the copy itself: a source that grows while it is copied is copied to its
// new end, and one that shrinks leaves a copy cut where its bytes ended.

#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/backup/bundle_verifier.hpp"
#include "core/error.hpp"
#include "core/file_store.hpp"
#include "core/pending_restore/restore_files.hpp"

namespace tarsk::core::pending_restore {

class BundleCopy final : public GrowingBundle {
 public:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  static constexpr std::uint64_t kMaxAheadBytes = std::uint64_t{64} << 20;
  // A read this close to where the copy stands waits for it.
  static constexpr std::uint64_t kNearBytes = std::uint64_t{8} << 20;

  // Starts the copy of `source` into a new file at `destination` (created
  // exclusively, never through a link, with the source's permission bits;
  // its modification time once it is done), as `copy_file_hashed` makes it,
  // through the restore's "create" step and a "write" step before each
  // block. Io when the source cannot be opened or the copy made.
  static Result<std::unique_ptr<BundleCopy>> start(const std::filesystem::path& source,
                                                   const std::filesystem::path& destination);
  // Stops a copy not finished, waits for its thread; the file stays.
  ~BundleCopy() override;
  BundleCopy(const BundleCopy&) = delete;
  BundleCopy& operator=(const BundleCopy&) = delete;

  // The source's size when the copy began.
  std::uint64_t size() const override { return size_; }
  std::size_t wait_for(std::uint64_t offset, std::size_t length) override;
  // Bytes copied in order are never written again, and the copy is cut
  // only past them (a source that shrank), so these may be mapped.
  bool wait_settled(std::uint64_t end) override;
  // Waits for the copy's end: the size and digest of its bytes, or the
  // failures of `copy_file_hashed` (the copy then removed).
  Result<CopiedFile> finish();

 private:
  BundleCopy(std::filesystem::path destination, int in, int out, const struct stat& source);
  void run();
  // Copies the bytes at [offset, offset + length) of the source into the
  // copy; the bytes copied (fewer at the source's end), or none on a
  // failure (noted).
  std::optional<std::string> copy_range(std::uint64_t offset, std::size_t length);
  void fail(int error);
  // Adds the next bytes in order to the digest: on the digest's thread,
  // which takes them in turn (the copy waits only when kDigestBlocks are
  // waiting), or here without one.
  void digest(std::string bytes);
  void run_digest();
  void end_digest();

  const std::filesystem::path destination_;
  const int in_;
  const int out_;
  const struct stat source_;
  const std::uint64_t size_;
  static constexpr std::size_t kDigestBlocks = 16;
  Sha256 digest_;  // the digest thread's alone (the copier's without one)
  std::mutex digest_mutex_;
  std::condition_variable digest_changed_;
  std::deque<std::string> digest_queue_;
  bool digest_ended_ = false;
  std::thread digest_thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Bytes [0, copied_) are in the copy, in order, and given to the digest.
  std::uint64_t copied_ = 0;
  // Ranges copied ahead, by offset, with their bytes.
  std::map<std::uint64_t, std::string> ahead_;
  std::uint64_t ahead_bytes_ = 0;
  // Ranges wanted ahead, not yet copied.
  std::deque<std::pair<std::uint64_t, std::size_t>> wanted_;
  bool ended_ = false;
  bool stopping_ = false;
  int error_ = 0;
  std::thread thread_;
  bool finished_ = false;
};

}  // namespace tarsk::core::pending_restore
