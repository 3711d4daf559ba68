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
#include <thread>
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
// earlier in the batch, is compared by hash), and its bytes go to their
// temporary file at once with their write-back started, and the file is
// closed; the flush to stable storage waits for `publish`, which flushes
// every waiting file (opened again by its temporary name), then moves each
// to its final name without replacing a file there, then flushes each
// folder once. Nothing stands under a final name before its bytes are on
// stable storage, and a run makes one flush of each file and one of each
// folder where one by one it makes a file's and a folder's per file; the
// flushes of a run's files mostly find their bytes written back already,
// while the run went on. When kMaxPendingFiles files or kMaxPendingBytes
// bytes wait, the batch flushes them and moves them to their final names by
// itself (so that what waits stays bounded), leaving their folders' flush
// to `publish`; call
// `publish` before the rows that name the files commit. A file found under
// its final name at `publish` (written by someone else meanwhile) counts as
// stored when it holds the same bytes, though `store` answered
// `newly_written`; other bytes are the Validation error "Stored file hash
// mismatch at <relative path>", as from store_file_bytes. Dropping the
// batch removes the temporary files it has not published; those a crash
// leaves are the same ".migrating" names store_file_bytes leaves.
class StoredFileBatch {
 public:
  static constexpr std::size_t kMaxPendingFiles = 1024;
  static constexpr std::uint64_t kMaxPendingBytes = std::uint64_t{64} << 20;

  // `before_write` is told each new file's storage path before its
  // temporary file exists, as by store_file_bytes.
  explicit StoredFileBatch(std::filesystem::path documents_root,
                           BeforeStoredFileWrite before_write = {});
  ~StoredFileBatch();
  StoredFileBatch(const StoredFileBatch&) = delete;
  StoredFileBatch& operator=(const StoredFileBatch&) = delete;

  Result<StoreOutcome> store(std::string_view bytes, std::string_view original_name,
                             std::string_view mime);
  // Flushes and puts in place what waits. On a failure the files not yet
  // moved are removed; those moved stay where they are.
  Result<void> publish();
  // Flushes what waits, moves it to its final names and flushes their
  // folders on a thread of its own, while the caller goes on (storing
  // more, or writing the rows that name the files): a run that writes its
  // files first and its rows after calls it between the two, so that the
  // flushes find the files' bytes alone in the file system's journal and
  // none of the rows' writes wait for them. `publish` waits for it and
  // answers its failure, as does the next `publish_meanwhile`; so does
  // dropping the batch. Without a thread to be had, it does the same in
  // turn.
  Result<void> publish_meanwhile();
  // Waits for what `publish_meanwhile` started, keeping its outcome for
  // `publish`: a run that fails calls it before it removes the files it
  // wrote.
  void settle();

 private:
  struct Pending {
    std::filesystem::path temp;
    std::filesystem::path final_path;
    std::string hash;
    std::string storage_path;
  };
  void discard_pending();
  // Flushes what waits and moves it to its final names, noting the folders
  // for `publish` to flush.
  Result<void> put_in_place();
  // Flushes the files, then moves each to its final name, noting its
  // folder; on a failure the files not yet moved are removed.
  static Result<void> move_into_place(const std::vector<Pending>& files,
                                      std::vector<std::filesystem::path>& folders);
  // Waits for the thread of `publish_meanwhile`; its outcome.
  Result<void> settle_in_flight();

  std::filesystem::path documents_root_;
  BeforeStoredFileWrite before_write_;
  std::vector<Pending> pending_;
  std::vector<std::filesystem::path> unsynced_folders_;
  std::uint64_t pending_bytes_ = 0;
  // What `publish_meanwhile` hands to its thread: only read on both sides
  // until the thread is joined, which alone sets the result.
  std::vector<Pending> in_flight_;
  // The hash of each file waiting here or on the thread, by storage path.
  std::unordered_map<std::string, std::string> waiting_;
  Result<void> in_flight_result_;
  std::thread flusher_;
};

// Called before each file-system step of a StoredFileBatch (a temporary
// file made, a file or folder flushed, a file moved into place), so that a
// test can stop the process at each in turn; none by default.
void set_stored_file_batch_step_hook_for_testing(void (*hook)());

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
