#pragma once

// The only reader of backup bundles (core/backup/backup_bundle.hpp writes
// them): `verify_backup_bundle` checks every entry name of a bundle,
// extracts what a restore needs into an empty payload folder and proves the
// extracted database and stored files against the bundle's metadata.json.
//
// Entries are visited in the archive's central-directory order. Each name is
// checked first (backslash, NUL, a leading "/", a drive prefix, any "..", a
// leading "." refuse it; empty and later "." segments are dropped), then
// compared with the names seen so far by its remaining segments, then acted
// on:
//   tarsk.db, master.key           copied into the payload folder
//   metadata.json                  read (strict JSON), never written; at
//                                  most kMaxBundleMetadataBytes as declared
//                                  (Gateway "Backup metadata.json is larger
//                                  than {limit} bytes")
//   documents/…, workspace/…       copied to the same path under the payload
//   anything else                  passed over
// An entry whose type is neither file nor folder (a link, a device) is
// refused as unsafe, and payload files are created exclusively, never
// through a link. A documents or workspace file whose entry is stamped
// with its file's permission bits and time (core/backup/zip_writer.hpp
// `FileStamp`) gets them (its owner's right to read it kept); one of an
// earlier bundle, without them, is made 0644 under the process's mask, and
// tarsk.db and master.key 0600. A stored file the media list names is the
// program's own: readable and writable by its owner, never executable,
// whatever its entry says.
//
// Extraction is bounded by the room the restore needs: before anything is
// extracted, the payload's volume must have it for the declared sizes of
// what is extracted, summed (core/backup/restore_space.hpp: Gateway "Not
// enough free space to restore: {needed} needed, {free} free"), and an entry
// that yields more bytes than it declares, or sizes whose sum overflows,
// are refused (Gateway "Backup ZIP exceeds safe extraction limits: {name}").
// No ratio to the bundle's size bounds it: the program's own bundles of a
// file of zeros (a sparse disk image) deflate a thousandfold.
//
// metadata.json is read leniently: `version` as an unsigned integer (2 or
// more makes the bundle strict: it must carry `db_checksum` and
// `media_files`), `db_checksum` as a string, `media_files` as a list of
// {path, sha256, size} (objects or three-element arrays), each entry read
// as the parser completes it, so that the list is never held as a tree.
// Every other key, and a document that is not an object, is ignored. The
// reader holds the text and the entries: two to three times the text.
//
// The entries are extracted in a few passes over the archive side by side
// (the database in one, the other files shared among the rest by size),
// each reading the bundle at an offset of its own, and the outcome is the
// one a single pass would give: the first failure in data order. Each
// extracted file's SHA-256 is taken as it is written (for an entry
// inflated in one call, over its file's bytes once they are: the database's
// on a thread of its own, see `VerifiedBundle`), and the database's
// checksum and the media checksums are compared with those digests (a
// media file is read again only when it is no longer the file written).
//
// On failure the verifier returns once its passes stop and leaves what it
// extracted; the caller removes the payload folder.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace tarsk::core {

// A file the verifier wrote into the payload: its path there
// ('/'-separated), its size and the SHA-256 of the bytes written, and what
// fstat said of it once they were.
struct ExtractedFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  struct stat written {};
};

// Whether two stats show the same file in the same state: device, inode,
// mode, link count, size, and modification and change times (the change
// time is the system's to set: any write or new link moves it).
bool same_file_state(const struct stat& a, const struct stat& b);

// A bundle file still being written (a copy made while it is read): the
// verifier waits for each range of its bytes before it reads them.
class GrowingBundle {
 public:
  virtual ~GrowingBundle() = default;
  // The size the bundle will have.
  virtual std::uint64_t size() const = 0;
  // Waits until bytes from `offset` on are in the file: how many of the
  // `length` asked for can be read now (0: none ever will, the writing
  // having ended or failed before them).
  virtual std::size_t wait_for(std::uint64_t offset, std::size_t length) = 0;
  // Waits until bytes [0, end) are in the file for good: written in order,
  // never to be cut or written again while the verifier runs, so that they
  // may be mapped. False when they never will be.
  virtual bool wait_settled(std::uint64_t end) = 0;
};

// A bundle file that is whole and that nothing else writes (a private copy
// made before it is verified): read without waits, and a large deflated
// entry's data mapped from it and inflated in one call into its file,
// reserved at the size it declares first.
class SettledBundle final : public GrowingBundle {
 public:
  explicit SettledBundle(std::uint64_t size) : size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::size_t wait_for(std::uint64_t offset, std::size_t length) override {
    return offset >= size_
               ? 0
               : static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
  }
  bool wait_settled(std::uint64_t end) override { return end <= size_; }

 private:
  std::uint64_t size_;
};

// The files extracted, in no defined order. With `growing`, the bundle's
// file is read as it is written: each read waits for its bytes, and the
// size is the one it will have; the database's entry, and any other of
// kMappedEntryBytes or more, when deflated, is inflated from the bundle's
// bytes mapped, once they are settled, straight into its file (reserved
// whole at its declared size first: no space gives the write error, never
// a fault), its CRC-32 and digest taken over the file's bytes after.
// Without it the bundle may be any file, changed by others while it is
// read, and every entry streams through the archive library.
inline constexpr std::uint64_t kMappedEntryBytes = std::uint64_t{16} << 20;

Result<std::vector<ExtractedFile>> verify_backup_bundle(const std::filesystem::path& bundle,
                                                        const std::filesystem::path& payload,
                                                        GrowingBundle* growing = nullptr);

// How much of the start of a database inflated in one call its digest takes
// from a copy: what may change while the digest is taken (see
// `VerifiedBundle`).
inline constexpr std::size_t kDatabaseHeadBytes = std::size_t{64} << 10;

// The bundle extracted, its checks against metadata.json still to come, so
// that the caller can work beside them and the database's digest. A
// database entry inflated in one call is digested on a thread of its own:
// its first kDatabaseHeadBytes from a copy taken as it was inflated, the
// rest read back from its file, whose bytes past them must stay as
// inflated until `finish` returns. Dropped unfinished, it waits for the
// digest. `verify_backup_bundle` is this, `check_stored_files` and
// `finish`, their failures in that order: `finish`'s first.
class VerifiedBundle {
 public:
  VerifiedBundle();
  ~VerifiedBundle();
  VerifiedBundle(VerifiedBundle&&) noexcept;
  VerifiedBundle& operator=(VerifiedBundle&&) noexcept;

  // The files extracted, taken once; the database's SHA-256 is empty in
  // them while its digest is taken.
  std::vector<ExtractedFile> take_files();
  // Waits for the database's digest (written into `files`, which
  // `take_files` gave) and checks it against metadata.json's checksum; the
  // same outcome on every call.
  Result<void> finish(std::vector<ExtractedFile>& files);
  // The stored files against metadata.json's media list (their modes made
  // the program's); once.
  Result<void> check_stored_files(std::vector<ExtractedFile>& files);

 private:
  struct State;
  std::unique_ptr<State> state_;
  friend Result<VerifiedBundle> verify_backup_bundle_beside(const std::filesystem::path& bundle,
                                                            const std::filesystem::path& payload,
                                                            GrowingBundle* growing);
};

// `verify_backup_bundle` up to its checks against metadata.json, which
// `finish` makes: its failures up to there, in its order.
Result<VerifiedBundle> verify_backup_bundle_beside(const std::filesystem::path& bundle,
                                                   const std::filesystem::path& payload,
                                                   GrowingBundle* growing = nullptr);

}  // namespace tarsk::core
