#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"

struct SHA256state_st;

namespace tarsk::core {

// The longest file name the store writes, in bytes (the limit of common
// Linux file systems). Long names are cut to fit, on a character boundary.
inline constexpr std::size_t kMaxStoredFileNameBytes = 255;

// What store_file_bytes did. `hash`, `storage_path` and `size_bytes` always
// describe the bytes given, whichever way the call went.
struct StoreOutcome {
  std::string hash;          // 64 lower-case hexadecimal digits of the SHA-256
  std::string storage_path;  // relative to the documents root, always with '/'
  std::uint64_t size_bytes = 0;
  bool newly_written = false;  // false when an identical file was already there

  bool operator==(const StoreOutcome&) const = default;
};

// True when the text, with surrounding white space removed, begins with
// "image/" in any letter case.
bool is_image_mime(std::string_view mime);

// The image MIME type of the file name's extension (compared in lower case),
// or none for other extensions and names without one.
std::optional<std::string_view> mime_for_extension(std::string_view file_name);

// The bucket for a MIME type or the kind marker "backup": "backups" for the
// marker (trimmed, any letter case), "images" for image types, else "files".
std::string_view storage_subdir(std::string_view mime_or_kind);

// The relative storage path: bucket "/" first 12 hash digits "_" cleaned
// name. The stem keeps letters and digits, '-' and '_', turns spaces into
// '_' and drops everything else ("file" when nothing is left); the extension
// is cleaned the same way. A file whose extension is an image type goes to
// "images" whatever its MIME type. The file name is kept within
// kMaxStoredFileNameBytes.
std::string storage_path_for(std::string_view original_name, std::string_view mime,
                             std::string_view hash);

// SHA-256 of bytes that come in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything given so far, as 64 lower-case hexadecimal
  // digits; call once, at the end.
  std::string hex();

 private:
  struct Free {
    void operator()(SHA256state_st* ctx) const;
  };
  std::unique_ptr<SHA256state_st, Free> ctx_;
};

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// SHA-256 of an open file read from its current position to its end, in
// 64 KiB chunks. Takes ownership of `fd` and closes it in every case. A read
// error is the Io variant.
Result<std::string> sha256_file(int fd);
// Opens `file` for reading and hashes it as above.
Result<std::string> sha256_file(const std::filesystem::path& file);

// Stores the bytes under `documents_root` at storage_path_for(name, mime,
// hash), unless a file of the same content is there already.
//
// The bytes go to a temporary file next to the final one (".<name>.<id>
// .migrating", created only if absent), are flushed to stable storage, and
// the temporary file is then moved to the final name without ever replacing
// a file that is there: a store that finds the name taken, before or during
// its own write, compares hashes instead. Same content: success with
// `newly_written` false. Different content: the Validation error "Stored file
// hash mismatch at <relative path>", and the existing file stays untouched.
// File-system failures are the Io variant; the temporary file is removed on
// every failure path. A crash can leave a ".migrating" file behind; the store
// never cleans those up.
Result<StoreOutcome> store_file_bytes(const std::filesystem::path& documents_root,
                                      std::span<const std::uint8_t> bytes,
                                      std::string_view original_name, std::string_view mime);
Result<StoreOutcome> store_file_bytes(const std::filesystem::path& documents_root,
                                      std::string_view bytes, std::string_view original_name,
                                      std::string_view mime);

// Called with the storage path of a file the store is about to write, once
// it knows that no file is there, before its temporary file exists; a
// failure is answered and nothing is written. A writer that must be able
// to remove what it wrote after a crash notes the path here first.
using BeforeStoredFileWrite = std::function<Result<void>(std::string_view storage_path)>;

// store_file_bytes, telling `before_write` first when it writes a new file.
Result<StoreOutcome> store_file_bytes(const std::filesystem::path& documents_root,
                                      std::string_view bytes, std::string_view original_name,
                                      std::string_view mime,
                                      const BeforeStoredFileWrite& before_write);

// Files stored for one run that commits them together, as the chat-history
// imports do: each `store` answers what store_file_bytes answers for the
// same files stored one after another (a file already there, or stored
// earlier in the batch, is compared by hash), and hands a new file's bytes
// to the batch's own thread, which writes each to its temporary file with
// its write-back started, while the caller goes on (converting, writing
// rows). The thread flushes the files it wrote to stable storage in
// groups, side by side on up to kFlushThreads threads so that the flushes
// on one file system commit together, then moves each to its final name
// without replacing a file there: when kMaxPendingFiles files or
// kMaxPendingBytes bytes wait (so that what waits stays bounded), and at
// `publish_meanwhile` and `publish`, which also flush each folder the files
// went into once. Nothing stands under a final name before its bytes are
// on stable storage, and a run makes one flush of each file and one of each
// folder. Bytes handed over and not yet written stay within kMaxQueuedBytes
// (a `store` past it waits for the thread); a larger file is written in
// turn from the caller's bytes once the thread has done what it was handed. A
// write or flush that fails stops the thread's work: the files it had not
// moved are removed, what is handed over after is dropped, and `publish`
// (or `publish_meanwhile`) answers the failure. Call `publish` before the
// rows that name the files commit. A file found under its final name when
// it is moved (written by someone else meanwhile) counts as stored when it
// holds the same bytes, though `store` answered `newly_written`; other
// bytes are the Validation error "Stored file hash mismatch at <relative
// path>", as from store_file_bytes. Dropping the batch drops what was not
// written yet and removes the temporary files it has not published; those
// a crash leaves are the same ".migrating" names store_file_bytes leaves.
// Without a thread to be had, the batch does the same in turn.
class StoredFileBatch {
 public:
  static constexpr std::size_t kMaxPendingFiles = 1024;
  static constexpr std::uint64_t kMaxPendingBytes = std::uint64_t{64} << 20;
  static constexpr std::uint64_t kMaxQueuedBytes = std::uint64_t{32} << 20;
  static constexpr std::size_t kFlushThreads = 8;

  // `before_write` is told each new file's storage path before its
  // temporary file exists (on the caller's thread, in `store`), as by
  // store_file_bytes.
  explicit StoredFileBatch(std::filesystem::path documents_root,
                           BeforeStoredFileWrite before_write = {});
  ~StoredFileBatch();
  StoredFileBatch(const StoredFileBatch&) = delete;
  StoredFileBatch& operator=(const StoredFileBatch&) = delete;

  Result<StoreOutcome> store(std::string_view bytes, std::string_view original_name,
                             std::string_view mime);
  // Waits until every file handed over is written, flushed and in place,
  // and its folders flushed; the first failure since the last `publish`.
  Result<void> publish();
  // Has the thread flush and put in place what it has written, and flush
  // those folders, while the caller goes on: a run that stores its files
  // first and writes its rows after calls it between the two, so that the
  // flushes go on beside the rows' writes. The failure met so far, if any.
  Result<void> publish_meanwhile();
  // Waits until the thread has done what it was handed (its outcome kept
  // for `publish`): a run that fails calls it before it removes the files
  // it wrote.
  void settle();

 private:
  class Writer;

  std::filesystem::path documents_root_;
  BeforeStoredFileWrite before_write_;
  // The hash of each file handed over, by storage path.
  std::unordered_map<std::string, std::string> waiting_;
  std::unique_ptr<Writer> writer_;
};

// Called before each file-system step of a StoredFileBatch (a temporary
// file made, a file or folder flushed, a file moved into place), so that a
// test can stop the process at each in turn, or make each fail: it answers
// 0 for the step to go on, or an errno the step then fails with, as the
// operation itself would; none by default.
void set_stored_file_batch_step_hook_for_testing(int (*hook)());

// Whether `name` is one of the temporary names a store of a file called
// `final_name` writes (".<final name>.<id>.migrating"), which a crash can
// leave beside it.
bool is_temporary_name_of(std::string_view name, std::string_view final_name);

// Streams an open file into the store (the counterpart of store_file_bytes
// for data that is already on disk). Takes ownership of `source_fd` and
// closes it in every case.
//
// The source is copied in 64 KiB blocks into ".stream-{id}.migrating" in the
// bucket folder of `mime` (created with missing parents), hashing as it
// goes; the copy is flushed to stable storage and then moved to
// storage_path_for(name, mime, hash) without ever replacing a file there.
// A file found at that name is compared by hash: same content is success
// with `newly_written` false, different content the Validation error
// "Stored file hash mismatch at {relative path}". A size that would overflow
// a signed 64-bit count is Validation "Stored file is too large". Other
// failures are Io. The ".stream-" file is gone afterwards on every path.
Result<StoreOutcome> store_file_from_path(const std::filesystem::path& documents_root,
                                          int source_fd, std::string_view original_name,
                                          std::string_view mime);

}  // namespace tarsk::core
