/*
 * Unpacks a ZIP held in memory in two passes over the same bytes. The first pass lists the entries
 * without writing, and the names, links and common top folder are checked on that list; the second
 * opens the ZIP again and writes to disk. The order matters, because the writing pass relies on
 * the checks having refused absolute and overlong names. Failures travel up as texts in
 * std::expected, and partly written output is left for the caller to remove. SkillTempDir gives
 * callers a folder that cleans up after itself.
 */
#include "app/commands/skills/skill_archive.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "cadrel-kit/skills/loader.hpp"
#include "core/archive_library.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;

using ReadArchive = std::unique_ptr<archive, core::libarchive::ReadFree>;
using DiskWriter = std::unique_ptr<archive, core::libarchive::WriteFree>;
namespace libarchive = core::libarchive;

// More link hops than this while following the archive's links is a loop.
constexpr int kMaxLinkHops = 40;

// libarchive can fail without setting a text, so a null or empty one is replaced and the message
// never ends in nothing.
std::string zip_reader_text(archive* a) {
  const char* text = libarchive::error_string(a);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string("archive read error");
}

std::unexpected<std::string> read_failure(std::string text) {
  return std::unexpected("Failed to read zip: " + std::move(text));
}
std::unexpected<std::string> extract_failure(std::string text) {
  return std::unexpected("Failed to extract: " + std::move(text));
}

// The reader keeps a pointer into `bytes` instead of copying them, so the bytes must outlive the
// returned handle.
std::expected<ReadArchive, std::string> open_zip(std::string_view bytes) {
  ReadArchive a(libarchive::read_new());
  if (!a) return read_failure(libarchive::no_handle_reason());
  libarchive::read_support_format_zip(a.get());
  if (libarchive::read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return read_failure(zip_reader_text(a.get()));
  }
  return a;
}

struct ListedEntry {
  std::string name;
  mode_t type = 0;
  std::string link_target;  // symbolic links
  bool hard_link = false;
};

// Splits at "/" and drops empty and "." parts, so "a//./b/" gives a, b and an empty text gives no
// parts. A ".." is kept, because callers must either refuse it or step up a folder.
std::vector<std::string> name_components(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// Puts split names into one spelling, so "a/./b" and "a//b" find the same key in the link map.
std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += '/';
    text += part;
  }
  return text;
}

// Where `target`, read from the folder `base`, leads inside the unpacked
// tree, following the archive's own links; none when it leaves the tree,
// is absolute or loops.
std::optional<std::vector<std::string>> resolve_inside(
    std::vector<std::string> base, std::string_view target,
    const std::map<std::string, std::string>& links, int& hops) {
  if (target.starts_with('/')) return std::nullopt;
  for (std::string& part : name_components(target)) {
    if (part == "..") {
      // Stepping up from the top of the unpacked tree would leave it.
      if (base.empty()) return std::nullopt;
      base.pop_back();
      continue;
    }
    base.push_back(std::move(part));
    const auto link = links.find(joined(base));
    if (link == links.end()) continue;
    // The count is shared by reference through the whole recursion, so links that point at each
    // other end here at the 41st hop instead of recursing without end.
    if (++hops > kMaxLinkHops) return std::nullopt;
    // A link's target is relative to the folder holding the link, so the link's own name comes off
    // first. With base r/a, target "l/x" and a link r/a/l to "../b", the base goes back to r/a,
    // the recursion returns r/b, and the next round gives r/b/x.
    base.pop_back();
    auto through = resolve_inside(std::move(base), link->second, links, hops);
    if (!through) return std::nullopt;
    base = std::move(*through);
  }
  return base;
}

// Works in two rounds, because a link may pass through another link that comes later in the
// archive: the map has to be complete before any target is followed. `prefix_size` counts the
// destination path plus its "/".
std::expected<void, std::string> check_names(const std::vector<ListedEntry>& entries,
                                             std::size_t prefix_size) {
  std::map<std::string, std::string> links;
  for (const ListedEntry& entry : entries) {
    if (entry.name.starts_with('/')) return extract_failure(entry.name + ": path is absolute");
    // A longer path would make the writer change the process's working
    // folder to reach it.
    if (prefix_size + entry.name.size() >= PATH_MAX) {
      return extract_failure(entry.name.substr(0, 64) + "...: path is too long");
    }
    for (const std::string& part : name_components(entry.name)) {
      if (part == "..") return extract_failure(entry.name + ": path contains '..'");
    }
    if (entry.hard_link) return extract_failure(entry.name + ": hard links are not supported");
    if (entry.type != AE_IFLNK) continue;
    const auto [at, added] = links.emplace(joined(name_components(entry.name)), entry.link_target);
    // A repeat with the same target does no harm. A different target would leave the map
    // describing one link while the disk could hold the other.
    if (!added && at->second != entry.link_target) {
      return extract_failure(entry.name + ": the link is given twice");
    }
  }
  for (const ListedEntry& entry : entries) {
    if (entry.type != AE_IFLNK) continue;
    std::vector<std::string> parent = name_components(entry.name);
    if (!parent.empty()) parent.pop_back();
    // The count starts anew for each link but covers both its parent folder and its target.
    int hops = 0;
    // The parent is resolved first, since the folder holding the link may itself be reached
    // through a link, and a ".." in the target counts from where that really leads.
    auto base = resolve_inside({}, joined(parent), links, hops);
    if (!base || !resolve_inside(std::move(*base), entry.link_target, links, hops)) {
      return extract_failure(entry.name + ": link target " + entry.link_target +
                             " leads outside the archive folder");
    }
  }
  return {};
}

// Reads headers only and keeps archive order. The strings are copied, as libarchive reuses the
// entry object for the next header.
std::expected<std::vector<ListedEntry>, std::string> list_entries(
    std::string_view bytes, const SkillArchiveLimits& limits) {
  auto opened = open_zip(bytes);
  if (!opened) return std::unexpected(std::move(opened).error());
  archive* a = opened->get();
  std::vector<ListedEntry> entries;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = libarchive::read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return entries;
    // Warnings pass: libarchive's codes fall with severity, so only results worse than
    // ARCHIVE_WARN stop the listing.
    if (r < ARCHIVE_WARN) return read_failure(zip_reader_text(a));
    // Tested before the entry is stored, so exactly `max_entries` entries are accepted and the
    // next header fails.
    if (entries.size() >= limits.max_entries) {
      return extract_failure("the archive has more than " + std::to_string(limits.max_entries) +
                             " entries");
    }
    const char* name = libarchive::entry_name(entry);
    if (name == nullptr) return read_failure("an entry has no readable name");
    ListedEntry listed{name, libarchive::entry_filetype(entry), {}, false};
    if (listed.type == AE_IFLNK) {
      const char* target = libarchive::entry_symlink_utf8(entry);
      // The UTF-8 form is null when the target can't be converted; the raw form is then taken. If
      // both are null the target stays empty.
      if (target == nullptr) target = libarchive::entry_symlink(entry);
      listed.link_target = target != nullptr ? target : "";
    }
    listed.hard_link = libarchive::entry_hardlink(entry) != nullptr;
    entries.push_back(std::move(listed));
    libarchive::read_data_skip(a);
  }
}

// Call only after check_names has accepted the entries of these same bytes. A new reader is needed
// because the listing has used up its own.
std::expected<void, std::string> write_entries(std::string_view bytes, const fs::path& into,
                                               const SkillArchiveLimits& limits) {
  auto opened = open_zip(bytes);
  if (!opened) return std::unexpected(std::move(opened).error());
  archive* a = opened->get();
  DiskWriter disk(libarchive::write_disk_new());
  if (!disk) return extract_failure(libarchive::no_handle_reason());
  // Our own checks have refused absolute names already; the destination
  // prefix itself is absolute, so that flag cannot be used here.
  libarchive::write_disk_set_options(
      disk.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  // Counts unpacked data over all entries as it comes out of the reader, not the sizes that the
  // headers claim.
  std::uint64_t written = 0;
  const std::string prefix = into.string() + "/";
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = libarchive::read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return extract_failure(zip_reader_text(a));
    const mode_t type = libarchive::entry_filetype(entry);
    const char* raw = libarchive::entry_name(entry);
    // Copied before the path is replaced below, since `raw` points into the entry. Error texts use
    // this short name without the destination.
    const std::string name = raw != nullptr ? raw : "";
    if (name.empty() || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) {
      libarchive::read_data_skip(a);  // FIFOs, sockets and devices are not made
      continue;
    }
    libarchive::entry_set_pathname(entry, (prefix + name).c_str());
    if (type == AE_IFDIR) {
      libarchive::entry_set_perm(entry, 0755);
    } else if (type == AE_IFREG) {
      // One execute bit for anyone is enough: 0744 becomes 0755, while 0640 becomes 0644. Other
      // mode bits from the archive, such as set-user-id, are dropped.
      libarchive::entry_set_perm(entry, (libarchive::entry_perm(entry) & 0111) != 0 ? 0755 : 0644);
    }
    if (libarchive::write_header(disk.get(), entry) < ARCHIVE_WARN) {
      return extract_failure(name + ": " + zip_reader_text(disk.get()));
    }
    // Entries without data, such as folders, reach ARCHIVE_EOF on the first call.
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int d = libarchive::read_data_block(a, &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d < ARCHIVE_WARN) return extract_failure(name + ": " + zip_reader_text(a));
      written += size;
      // Tested before the block is written, so the block that crosses the limit never reaches the
      // disk. A total equal to the limit passes.
      if (written > limits.max_written_bytes) {
        return extract_failure("the archive unpacks to more than " +
                               std::to_string(limits.max_written_bytes) + " bytes");
      }
      if (libarchive::write_data_block(disk.get(), block, size, offset) < ARCHIVE_WARN) {
        return extract_failure(name + ": " + zip_reader_text(disk.get()));
      }
    }
    if (libarchive::write_finish_entry(disk.get()) < ARCHIVE_WARN) {
      return extract_failure(name + ": " + zip_reader_text(disk.get()));
    }
  }
  // Closed by hand because libarchive puts off some work on folders until then, and a failure
  // inside the deleter could not be reported.
  if (libarchive::write_close(disk.get()) < ARCHIVE_WARN) {
    return extract_failure(zip_reader_text(disk.get()));
  }
  return {};
}

}  // namespace

// A name without "/" counts whole as its own top, so "README" beside "repo/a" is a layout error.
// The views point into `names`; the result is copied out.
std::expected<std::string, std::string> single_archive_root(const std::vector<std::string>& names) {
  std::optional<std::string_view> root;
  for (const std::string& name : names) {
    const std::string_view top = std::string_view(name).substr(0, name.find('/'));
    if (top.empty()) continue;
    if (!root) {
      root = top;
    } else if (*root != top) {
      return std::unexpected("Unexpected zip layout: " + std::string(*root) + " vs " +
                             std::string(top));
    }
  }
  if (!root) return std::unexpected(std::string("Empty archive"));
  return std::string(*root);
}

// "me-tool-1a2b3c" gives "1a2b3c", and a name ending in "-" gives an empty text.
std::string archive_commit_tag(std::string_view top) {
  const std::size_t dash = top.rfind('-');
  return std::string(dash == std::string_view::npos ? top : top.substr(dash + 1));
}

std::expected<UnpackedArchive, std::string> unpack_skill_archive(std::string_view bytes,
                                                                 const fs::path& into,
                                                                 const SkillArchiveLimits& limits) {
  auto entries = list_entries(bytes, limits);
  if (!entries) return std::unexpected(std::move(entries).error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (const ListedEntry& entry : *entries) names.push_back(entry.name);
  auto root = single_archive_root(names);
  if (!root) return std::unexpected(std::move(root).error());
  // The added 1 is the "/" that write_entries puts between the destination and each name.
  if (auto checked = check_names(*entries, into.native().size() + 1); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto written = write_entries(bytes, into, limits); !written) {
    return std::unexpected(written.error());
  }
  return UnpackedArchive{into / *root, archive_commit_tag(*root)};
}

std::expected<SkillTempDir, std::string> SkillTempDir::create() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(cadrel::os_error_text(ec.value()));
  std::string pattern = (base / ".tmpXXXXXX").string();
  // mkdtemp replaces the six X characters in place, so `pattern` holds the real folder name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    // Saved at once, since later calls may change errno.
    const int error = errno;
    return std::unexpected(cadrel::os_error_text(error) + " at path \"" + pattern + "\"");
  }
  // Ownership starts before the path is resolved, so if that fails the destructor still removes
  // the new folder.
  SkillTempDir made{fs::path(pattern)};
  // Unpacking refuses to write through links: the folder's own path has none.
  fs::path resolved = fs::canonical(made.path_, ec);
  if (ec)
    return std::unexpected(cadrel::os_error_text(ec.value()) + " at path \"" + pattern + "\"");
  made.path_ = std::move(resolved);
  return made;
}

SkillTempDir::SkillTempDir(SkillTempDir&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from path has no guaranteed content. Clearing it marks the old object as owning
  // nothing, otherwise its destructor could delete the folder under the new owner.
  other.path_.clear();
}

SkillTempDir::~SkillTempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor; the failure is
  // ignored.
  fs::remove_all(path_, ec);
}

}  // namespace tarsk::app
