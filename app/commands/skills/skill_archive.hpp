#pragma once

// Repository archives of the code-hosting service: a ZIP whose entries all
// lie under one top folder named "{owner}-{repo}-{short commit}". The bytes
// are read from memory; nothing is written before the whole list of entries
// has been read and checked:
// - every name shares one top folder (single_archive_root);
// - no name is absolute or has a ".." component, and none makes a path
//   longer than the system's limit once put under the destination;
// - every link, followed through the archive's other links, stays inside
//   the folder it is unpacked into; hard links are refused;
// - at most `max_entries` entries.
// The writing itself refuses to pass through a link or a ".." (libarchive's
// secure-extraction flags), stops once more than `max_written_bytes` have
// been written, and skips FIFOs, sockets and devices. Folders are created
// 0755 and files 0644 (0755 when the archive marks them executable).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::app {

struct SkillArchiveLimits {
  std::size_t max_entries = 100'000;
  std::uint64_t max_written_bytes = std::uint64_t{1} << 30;
};

// The one top-level name of an archive's entry names, in archive order.
// Names whose part before the first "/" is empty are passed over. Errors:
// "Empty archive"; "Unexpected zip layout: {first} vs {other}".
std::expected<std::string, std::string> single_archive_root(const std::vector<std::string>& names);

// The text after the last "-" of the top folder's name (the whole name when
// it has none): the short commit id.
std::string archive_commit_tag(std::string_view top);

struct UnpackedArchive {
  std::filesystem::path top;  // the top folder inside the destination
  std::string commit;         // archive_commit_tag of its name
};

// Unpacks a ZIP held in memory into `into`, an existing folder. Errors:
// "Failed to read zip: {reader's text}" (not a readable ZIP, an unreadable
// entry list); single_archive_root's texts; "Failed to extract: {text}"
// (a refused entry, a limit passed, a write or data failure). A failure can
// leave part of the archive in `into`.
std::expected<UnpackedArchive, std::string> unpack_skill_archive(
    std::string_view bytes, const std::filesystem::path& into,
    const SkillArchiveLimits& limits = {});

// A new folder ".tmp" + six random characters in the system's temporary
// folder, removed with everything inside it when this goes.
class SkillTempDir {
 public:
  // The error is the creation's text, naming the path.
  static std::expected<SkillTempDir, std::string> create();
  SkillTempDir(SkillTempDir&& other) noexcept;
  SkillTempDir& operator=(SkillTempDir&&) = delete;
  SkillTempDir(const SkillTempDir&) = delete;
  ~SkillTempDir();

  // Links resolved.
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit SkillTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace tarsk::app
