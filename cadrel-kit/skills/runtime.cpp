/*
 * Keeps a per-session folder of links to skill directories in step with the skills of the current
 * run. open_skill_runtime checks the session id and works out the paths without writing;
 * sync_skill_runtime then creates the folder, resolves the targets, removes stale links, makes the
 * wanted ones and records them in manifest.json. Real files and folders at link places are refused
 * rather than deleted. Failures travel as text in std::expected, except that an unreadable
 * manifest counts as none.
 */
#include "cadrel-kit/skills/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <system_error>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/value.hpp"
#include "base/unicode.hpp"
#include "base/write_all.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace cadrel {
namespace {

namespace fs = std::filesystem;
namespace json = tarsk::base::json;
using json::Json;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 32 hex digits, with hyphens after the 8th, 12th, 16th and 20th when
// `hyphenated`; the digits lower-cased and hyphenated.
std::optional<std::string> read_uuid_digits(std::string_view text, bool hyphenated) {
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Hyphens are counted as positions in the text: after 8 digits comes index 8, and after 12
    // digits and one hyphen comes index 13.
    bool hyphen_place = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_place) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    if (!is_hex_digit(text[i])) return std::nullopt;
    digits += tarsk::base::unicode::ascii_lower(text[i]);
  }
  if (digits.size() != 32) return std::nullopt;
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

// The canonical form of a path, or the system's error text.
std::expected<fs::path, std::string> resolve_canonical(const fs::path& path) {
  // An empty path is reported as "no such file" without asking the system.
  if (path.empty()) return std::unexpected(os_error_text(ENOENT));
  // With a null buffer realpath allocates the result, which has to be freed here.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::unexpected(os_error_text(errno));
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

bool exists_following(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// Unlike exists_following, this also sees a link whose target is gone.
bool exists_itself(const fs::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// Writes the whole file in place, replacing its content. A link at the path
// is refused rather than followed, so a planted link cannot make a fill
// overwrite a file elsewhere.
std::expected<void, int> write_in_place(const fs::path& file, std::string_view bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(errno);
  if (auto written = tarsk::base::write_all(fd, bytes); !written) {
    ::close(fd);
    // The error comes from the write itself, so the close before it cannot replace it.
    return std::unexpected(written.error().value());
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return std::unexpected(errno);
  return {};
}

// A single plain file name: not empty, not "." or "..", no separator.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string quoted_path(const fs::path& path) { return "'" + path_text(path) + "'"; }

// The order matters: the readers below receive a field's index and choose the destination by it.
constexpr json::Field kManifestFields[] = {{"session_id", true}, {"skills", true}};
constexpr json::RecordShape kManifestShape{"RuntimeManifest", kManifestFields};
constexpr json::Field kManifestSkillFields[] = {
    {"name", true}, {"alias_id", true}, {"source", true}};
constexpr json::RecordShape kManifestSkillShape{"ManifestSkill", kManifestSkillFields};

json::ReadResult<ManifestSkill> read_manifest_skill(const Json& value) {
  ManifestSkill skill;
  // Must stay in the order of kManifestSkillFields, because the field index selects the slot.
  std::string* slots[] = {&skill.name, &skill.alias_id, &skill.source};
  auto done =
      json::read_record(value, kManifestSkillShape,
                        [&](std::size_t field, const Json& member) -> json::ReadResult<void> {
                          return json::assign(*slots[field], member, json::read_string);
                        });
  if (!done) return std::unexpected(done.error());
  return skill;
}

json::ReadResult<RuntimeManifest> read_manifest(const Json& value) {
  RuntimeManifest manifest;
  auto done = json::read_record(
      value, kManifestShape, [&](std::size_t field, const Json& member) -> json::ReadResult<void> {
        if (field == 0) return json::assign(manifest.session_id, member, json::read_string);
        return json::assign(manifest.skills, member,
                            [](const Json& v) { return json::read_list(v, read_manifest_skill); });
      });
  if (!done) return std::unexpected(done.error());
  return manifest;
}

// Step 7: every mapping ends as a link to its target.
std::expected<void, std::string> refresh_skill_links(
    const std::map<std::string, SkillMapping>& table) {
  for (const auto& [alias, mapping] : table) {
    // A link that already leads to the right folder is kept. One that leads to another folder is
    // removed and made anew below.
    if (is_directory_link(mapping.link)) {
      auto resolved = resolve_canonical(mapping.link);
      // Both sides are canonical paths, so plain equality is enough. A link that fails to resolve
      // is replaced as well.
      if (resolved && *resolved == mapping.target) continue;
      if (auto removed = remove_skill_mapping(mapping.link); !removed) return removed;
    } else if (exists_following(mapping.link)) {
      // A real folder or file at this place was not made by this code, so the sync stops instead
      // of replacing it.
      return std::unexpected("Skill runtime path " + quoted_path(mapping.link) +
                             " exists and is not a directory link");
    }
    if (::symlink(mapping.target.c_str(), mapping.link.c_str()) != 0)
      return std::unexpected(fmt::format("Failed to create junction {} -> {}: {}",
                                         quoted_path(mapping.link), quoted_path(mapping.target),
                                         os_error_text(errno)));
  }
  return {};
}

}  // namespace

// Hashes the name with 64-bit FNV-1a and mixes in its length, giving a file name of 18 characters
// whatever the skill is called. The empty name skips the loop and yields "s_cbf29ce484222325". The
// result must stay stable between runs, since existing links and the manifest are matched by it.
std::string skill_alias_id(std::string_view name) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Reading bytes as unsigned keeps non-ASCII names from being sign-extended, which would change
  // the hash with the platform's char type.
  for (unsigned char b : name) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  h ^= static_cast<std::uint64_t>(name.size());
  return fmt::format("s_{:016x}", h);
}

// Accepts 36 characters with hyphens, 32 without, 38 with braces around the hyphenated form and 45
// with the nine-character "urn:uuid:" prefix. Every accepted spelling of one id gives the same
// text, and so the same session folder. That text has only hex digits and hyphens, so it is usable
// as a single folder name.
std::optional<std::string> canonical_session_id(std::string_view text) {
  text = tarsk::base::unicode::trim_white_space(text);
  if (text.size() == 36) return read_uuid_digits(text, true);
  if (text.size() == 32) return read_uuid_digits(text, false);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return read_uuid_digits(text.substr(1, 36), true);
  if (text.size() == 45 && text.starts_with("urn:uuid:"))
    return read_uuid_digits(text.substr(9), true);
  return std::nullopt;
}

// The id is checked before the base folder, so when both are bad the id is reported. The base must
// exist, while the folders below it need not yet.
std::expected<SkillRuntime, std::string> open_skill_runtime(std::string_view base_dir,
                                                            std::string_view session_id) {
  auto id = canonical_session_id(session_id);
  if (!id) return std::unexpected(fmt::format("Invalid agent session id '{}'", session_id));
  auto base = resolve_canonical(fs::path(base_dir));
  if (!base)
    return std::unexpected(fmt::format("Cannot resolve directory {}: {}",
                                       quoted_path(fs::path(base_dir)), base.error()));
  SkillRuntime runtime;
  runtime.session_id = std::move(*id);
  runtime.base_dir = std::move(*base);
  runtime.runtime_root = runtime.base_dir / kSkillRuntimeDirName;
  runtime.session_dir = runtime.runtime_root / runtime.session_id;
  return runtime;
}

// Works in a fixed order: folder, .gitignore, targets, removal of stale links, new links,
// manifest. The first failure ends the sync and leaves the steps done so far in place, and the
// next run works from whatever it finds.
std::expected<SkillRuntime, std::string> sync_skill_runtime(
    SkillRuntime runtime, const std::vector<LoadedSkill>& skills) {
  const fs::path& session_dir = runtime.session_dir;
  std::error_code ec;
  fs::create_directories(session_dir, ec);
  if (ec)
    return std::unexpected(fmt::format("Failed to create skill runtime directory {}: {}",
                                       quoted_path(session_dir), os_error_text(ec.value())));

  fs::path gitignore = runtime.runtime_root / ".gitignore";
  if (auto wrote = write_in_place(gitignore, kSkillRuntimeGitignore); !wrote)
    return std::unexpected(fmt::format("Failed to write {}: {}", quoted_path(gitignore),
                                       os_error_text(wrote.error())));

  // All targets are resolved before a link is touched, so a skill whose folder is gone fails the
  // sync with the old links still present.
  std::map<std::string, SkillMapping> table;
  for (const LoadedSkill& skill : skills) {
    // Such a path has no parent folder of its own that could be linked.
    if (skill.path.empty() || skill.path == skill.path.root_path())
      return std::unexpected(fmt::format("Skill '{}' is missing a directory", skill.name));
    // The path names a file inside the skill folder, and the link must lead to the folder.
    fs::path folder = skill.path.parent_path();
    auto target = resolve_canonical(folder);
    if (!target)
      return std::unexpected(
          fmt::format("Cannot resolve directory {}: {}", quoted_path(folder), target.error()));
    std::string alias = skill_alias_id(skill.name);
    fs::path link = session_dir / alias;
    // Keyed by alias, so of two skills with one name the later would replace the earlier.
    table[alias] = SkillMapping{skill.name, alias, std::move(link), std::move(*target)};
  }

  // First removes what the last run recorded and this run no longer wants. The directory pass
  // after it also catches entries that the manifest does not mention.
  if (auto previous = read_runtime_manifest(session_dir)) {
    for (const ManifestSkill& entry : previous->skills) {
      // The alias was read from a file and is about to be joined to the session folder. A value
      // such as "../x" would lead outside it, so it is skipped.
      if (table.contains(entry.alias_id) || !is_plain_file_name(entry.alias_id)) continue;
      fs::path link = session_dir / entry.alias_id;
      // An entry that is already gone needs no removal, and remove_skill_mapping would report it
      // as an error.
      if (!exists_following(link) && !exists_itself(link)) continue;
      if (!is_directory_link(link))
        return std::unexpected("Refusing to remove unexpected skill runtime entry " +
                               quoted_path(link));
      if (auto removed = remove_skill_mapping(link); !removed)
        return std::unexpected(removed.error());
    }
  }

  fs::directory_iterator it(session_dir, ec);
  if (ec)
    return std::unexpected(fmt::format("Failed to read skill runtime directory {}: {}",
                                       quoted_path(session_dir), os_error_text(ec.value())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    fs::path entry = it->path();
    std::string name = path_text(entry.filename());
    // What remains after this test is neither the manifest nor a wanted alias, and it may be
    // removed only if it is a link to a folder.
    if (name == "manifest.json" || table.contains(name)) continue;
    if (!is_directory_link(entry))
      return std::unexpected("Unexpected file in skill runtime directory: " + quoted_path(entry));
    if (auto removed = remove_skill_mapping(entry); !removed)
      return std::unexpected(removed.error());
  }
  // A failed increment also ends the loop, so this tells a read error from a finished listing.
  if (ec)
    return std::unexpected("Failed to read skill runtime entry: " + os_error_text(ec.value()));

  if (auto refreshed = refresh_skill_links(table); !refreshed)
    return std::unexpected(refreshed.error());

  runtime.mappings.clear();
  for (auto& [alias, mapping] : table) runtime.mappings.push_back(std::move(mapping));  // by alias
  // Written last, so that the manifest lists only links that are in place.
  if (auto wrote = write_runtime_manifest(runtime); !wrote) return std::unexpected(wrote.error());
  return runtime;
}

// Needs both calls: lstat shows that the entry is itself a link, and stat that it leads to an
// existing folder. A real folder and a dangling link both answer false.
bool is_directory_link(const fs::path& path) {
  struct stat own, followed;
  if (::lstat(path.c_str(), &own) != 0 || !S_ISLNK(own.st_mode)) return false;
  return ::stat(path.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode);
}

// unlink takes away the link alone and leaves the skill folder it leads to untouched. A missing
// entry is an error here, so callers check for it first.
std::expected<void, std::string> remove_skill_mapping(const fs::path& link) {
  struct stat own;
  int error_number = 0;
  if (::lstat(link.c_str(), &own) != 0)
    error_number = errno;
  else if (!S_ISLNK(own.st_mode))
    error_number = EISDIR;  // only links are ours to remove
  else if (::unlink(link.c_str()) != 0)
    error_number = errno;
  if (error_number != 0)
    return std::unexpected(fmt::format("Failed to remove skill mapping {}: {}", quoted_path(link),
                                       os_error_text(error_number)));
  return {};
}

// Absent, unreadable, malformed and wrongly shaped manifests all give nothing. The sync can go on
// without one, because its directory pass looks at each entry anyway.
std::optional<RuntimeManifest> read_runtime_manifest(const fs::path& session_dir) {
  fs::path file = session_dir / "manifest.json";
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[16384];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    // A read interrupted by a signal has failed without losing data and is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    // End of file and a read error share the close, but only a clean end goes on to parsing.
    if (got <= 0) {
      ::close(fd);
      if (got < 0) return std::nullopt;
      break;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  if (!tarsk::base::unicode::validate_utf8(text)) return std::nullopt;
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  auto manifest = read_manifest(*value);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

// Expects the mappings to be filled already, since they are the source of the skills list.
std::expected<void, std::string> write_runtime_manifest(const SkillRuntime& runtime) {
  // Starting from an explicit array makes a run without skills write an empty list rather than
  // null.
  Json skills = Json::array();
  for (const SkillMapping& mapping : runtime.mappings)
    skills.push_back(Json{{"name", mapping.name},
                          {"alias_id", mapping.alias_id},
                          {"source", path_text(mapping.target)}});
  Json manifest{{"session_id", runtime.session_id}, {"skills", std::move(skills)}};
  fs::path file = runtime.session_dir / "manifest.json";
  if (auto wrote = write_in_place(file, json::pretty(manifest, 2)); !wrote)
    return std::unexpected(
        fmt::format("Failed to write {}: {}", quoted_path(file), os_error_text(wrote.error())));
  return {};
}

}  // namespace cadrel
